// The parts of the merix._merix extension module.
#pragma once

#include <pybind11/pybind11.h>

namespace merix::python {

// The 24 exports and the registry (module.cpp).
void BindExports(pybind11::module_ &m);
// Whole files: the read-only reader into columns, the bulk writer, the
// verifier, layouts and text (files.cpp).
void BindFiles(pybind11::module_ &m);

}  // namespace merix::python
