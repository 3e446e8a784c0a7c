// The parts of the merix._merix extension module.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "reader.h"

namespace merix::python {

// The key segments of index i as `r` stores them, their names decoded from
// the file's code page `encoding` under `errors` (strict, replace, escape)
// to UTF-8. Under strict a name that does not decode raises
// merix.EncodingError naming the index file, the index and the segment.
std::vector<Segment> DecodedSegments(const PairReader &r, int i, const std::string &encoding,
                                     const std::string &errors);

// The 24 exports and the registry (module.cpp).
void BindExports(pybind11::module_ &m);
// Whole files: the read-only reader into columns, the bulk writer, the
// verifier, layouts and text (files.cpp).
void BindFiles(pybind11::module_ &m);

}  // namespace merix::python
