// The change watches and shared mappings where the system has none that
// hears of every change (everywhere but Linux): WatchCreate and MapShared
// give ENOSYS, every call on held files looks at the files themselves, and
// every overwrite is a write.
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

int MapShared(Handle, size_t, Mapping *out) {
  if (out != nullptr) *out = Mapping{};
  return ENOSYS;
}
void Unmap(Mapping *m) {
  if (m != nullptr) *m = Mapping{};
}
int GuardMappedWrites() { return ENOSYS; }
void UnguardMappedWrites() {}
int WriteMapped(const Mapping &, int64_t, const void *, size_t) { return ENOSYS; }
int ReadMapped(const Mapping &, int64_t, void *, size_t) { return ENOSYS; }

}  // namespace merix::platform
#endif
