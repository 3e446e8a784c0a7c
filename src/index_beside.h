// Finding the index file of a database when none is named: the tool, the
// Python package and the SQLite extension use this one rule, so each finds
// the same file.
//
// The index file beside `db` is the entry of db's directory whose name is
// db's stem (its name without the last extension) followed by ".idx", in
// any ASCII case: for "data/PEOPLE.DB" that is "data/PEOPLE.IDX",
// "data/people.idx" or any other spelling. When several spellings exist (a
// case-sensitive file system), the one whose case matches db's extension
// wins (".DB" prefers ".IDX", ".db" prefers ".idx"), then the first in byte
// order. Only regular files (or links to them) count, and never db itself.
#pragma once

#include <string>

namespace merix {

// The path of the index file beside `db`, in the directory form `db` was
// given in (a bare name gives a bare name), or "" when there is none or the
// directory cannot be listed.
std::string FindIndexBeside(const std::string &db);

}  // namespace merix
