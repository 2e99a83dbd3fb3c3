// Checked conversions of the numpy arrays handed to the module.
//
// Every array is converted to C-contiguous float64 (integers and float32 are accepted; complex,
// boolean, string and object arrays are refused), its shape is checked and its numbers must be
// finite. Each failure raises ValueError naming the argument and the problem, with the first
// offending row for a number that is not finite.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

using ZelPyDoubles =
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

// A real array of any shape as float64 (C order).
ZelPyDoubles ZelPyRealArray(pybind11::handle object, const char* name);

// An (n, 3) array of points. With `allowSingle` a (3,) array is one point and `single` is set.
// With `allowEmpty` n may be 0. Numbers must be finite.
struct ZelPyPoints {
  ZelPyDoubles Array;
  std::size_t Count = 0;
  bool Single = false;
  const double* Data() const { return Array.data(); }
};
ZelPyPoints ZelPyPointArray(pybind11::handle object, const char* name, bool allowSingle,
                            bool allowEmpty);

// "(4, 2)": the shape of an array as Python writes it.
std::string ZelPyShape(const pybind11::array& array);

// Raises ValueError "<name>: row <i> holds a non-finite number (<value>)" for the first row of
// the (rows, columns) array `data` holding a NaN or an infinity.
void ZelPyCheckFinite(const double* data, std::size_t rows, std::size_t columns, const char* name);

// ValueError with the text.
[[noreturn]] void ZelPyValueError(const std::string& text);
