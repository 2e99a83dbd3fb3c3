/*
 * Gives the bindings buffers of doubles that they can index directly. ZelPyPointArray runs the
 * whole path: ZelPyRealArray refuses None and unsuitable dtypes and converts, the shape decides
 * between a list of points and a single one, and ZelPyCheckFinite scans the converted numbers.
 * Callers that accept other shapes use ZelPyRealArray and ZelPyCheckFinite themselves and test the
 * shape in between.
 */
#include "ZelPyArrays.h"

#include <cmath>
#include <cstdio>

namespace py = pybind11;

void ZelPyValueError(const std::string& text) {
  throw py::value_error(text);
}

std::string ZelPyShape(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(array.shape(i));
  }
  // A one-element Python tuple keeps its comma, so a length of 5 is written (5,).
  if (array.ndim() == 1) text += ",";
  return text + ")";
}

ZelPyDoubles ZelPyRealArray(py::handle object, const char* name) {
  if (object.is_none()) ZelPyValueError(std::string(name) + ": expected an array, got None");
  py::array array = py::array::ensure(object);
  if (!array) ZelPyValueError(std::string(name) + ": expected an array of numbers");
  const char kind = array.dtype().kind();
  // Tested on the dtype before conversion, because the forced cast below would accept a complex
  // array and drop its imaginary parts.
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    const std::string type = py::str(array.dtype()).cast<std::string>();
    ZelPyValueError(std::string(name) + ": dtype " + type +
                    " is not a real number type (expected float or integer numbers)");
  }
  return ZelPyDoubles::ensure(array);
}

void ZelPyCheckFinite(const double* data, std::size_t rows, std::size_t columns, const char* name) {
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < columns; ++j) {
      const double v = data[i * columns + j];
      if (!std::isfinite(v)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        ZelPyValueError(std::string(name) + ": row " + std::to_string(i) +
                        " holds a non-finite number (" + text + ")");
      }
    }
}

ZelPyPoints ZelPyPointArray(py::handle object, const char* name, bool allowSingle,
                            bool allowEmpty) {
  ZelPyPoints points;
  points.Array = ZelPyRealArray(object, name);
  const py::array& a = points.Array;
  if (allowSingle && a.ndim() == 1 && a.shape(0) == 3) {
    points.Single = true;
    points.Count = 1;
  } else if (a.ndim() == 2 && a.shape(1) == 3) {
    points.Count = static_cast<std::size_t>(a.shape(0));
  } else {
    ZelPyValueError(std::string(name) + ": expected an (n, 3) array" +
                    (allowSingle ? " or one point of shape (3,)" : "") + ", got shape " +
                    ZelPyShape(a));
  }
  // Only the (n, 3) branch can leave a count of 0 here; a single point counts as 1.
  if (points.Count == 0 && !allowEmpty) ZelPyValueError(std::string(name) + ": empty (0 points)");
  ZelPyCheckFinite(points.Data(), points.Count, 3, name);
  return points;
}
