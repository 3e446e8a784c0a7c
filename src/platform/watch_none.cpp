// The change watches where the system has none that hears of every change
// (everywhere but Linux): WatchCreate gives ENOSYS, and every call on held
// files looks at the files themselves.
#include "platform/platform.h"

#ifndef __linux__
namespace merix::platform {

int WatchCreate(Handle *out) {
  if (out != nullptr) *out = kBadHandle;
  return ENOSYS;
}
int WatchFile(Handle, Handle) { return ENOSYS; }
int WatchDirectoryOf(Handle, const char *) { return ENOSYS; }
int WatchQuiet(Handle, bool *quiet) {
  if (quiet != nullptr) *quiet = false;
  return ENOSYS;
}
int WatchSettle(Handle) { return ENOSYS; }
int WatchClose(Handle) { return ENOSYS; }

}  // namespace merix::platform
#endif
