// The test seams shared by every implementation of the platform layer:
// per-function call counters, the armed fault and the call hook. Only the
// platform's own files include this header.
//
// Gate() is called once before every system call. Its fast path adds to two
// counters and looks at one relaxed flag that is false unless a hook is set
// or a fault is armed; everything else lives in GateSlow(), off that path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace merix::platform::seams {

constexpr size_t kFnCount = static_cast<size_t>(Fn::Count);

extern std::atomic<uint64_t> g_count[kFnCount];
extern std::atomic<uint64_t> g_total;
// True while a hook is set or a fault is armed.
extern std::atomic<bool> g_active;

// Runs the hook, then decides whether the armed fault hits this call.
// Returns 0 when the call is to be made (with *n possibly reduced, for a
// short transfer) or the errno value it is to fail with.
int GateSlow(Fn fn, uint64_t total, size_t *n);

// Counts a system call of `fn` and applies the seams: 0 when the call is to
// be made (*n may have been reduced for a short transfer), or the errno
// value it fails with, without being made. `n` is the byte count of a read
// or write, null for every other call.
inline int Gate(Fn fn, size_t *n = nullptr) {
  g_count[static_cast<size_t>(fn)].fetch_add(1, std::memory_order_relaxed);
  const uint64_t total = g_total.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_active.load(std::memory_order_relaxed)) [[unlikely]]
    return GateSlow(fn, total, n);
  return 0;
}

// Counts a system call that is never failed (one that undoes what a gated
// call did, such as putting back the application's signal handler).
inline void CountOnly(Fn fn) {
  g_count[static_cast<size_t>(fn)].fetch_add(1, std::memory_order_relaxed);
  g_total.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace merix::platform::seams
