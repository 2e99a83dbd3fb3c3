// Pieces of the module `zelmarsh` shared by its source files.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

// zelmarsh.LibraryError (a RuntimeError) with attributes `code` (the library's return code)
// and `trace` (what the library wrote on its trace output during the call). The message is
// "<what> (code <code>)" followed by the trace's lines.
[[noreturn]] void ZelPyRaiseLibraryError(const std::string& what, int code,
                                         const std::string& trace);

// The worker count of a `threads=` argument: None gives the library-wide setting
// (ZelGetNumberOfThreads), 0 every core; negative values raise ValueError.
int ZelPyThreads(const std::optional<int>& threads);

void ZelPyBindFunction(pybind11::module_& m);
void ZelPyBindFit(pybind11::module_& m);
void ZelPyBindKDTree(pybind11::module_& m);
void ZelPyBindImplicit(pybind11::module_& m);
