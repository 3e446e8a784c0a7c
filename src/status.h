// The one internal result type. At the C boundary it becomes the 1/0 of the
// interface, in one place (merix.cpp).
#pragma once

namespace merix {

enum class Status {
  Ok,
  NotFound,     // nothing matched, an empty list, no such node
  Damaged,      // a file breaks its own format (bad link, cycle, short node)
  IoError,      // a system call failed or a transfer could not be completed
  BadArgument,  // the caller passed something out of range
};

const char *StatusText(Status s);

inline int ToResult(Status s) { return s == Status::Ok ? 1 : 0; }

}  // namespace merix
