// Call counters, fault injection and the call hook (see seams.h), the same
// for every implementation of the platform layer.
#include "platform/seams.h"

#include <cerrno>

namespace merix::platform {
namespace seams {

// Every gated call adds to its own function's slot and to the total. While the active flag is up
// it also goes through GateSlow, which runs the hook and then tests the call against the single
// armed fault. The setters store their part in these atomics and then recompute the flag, which is
// what sends calls down the slow path.
std::atomic<uint64_t> g_count[kFnCount];
std::atomic<uint64_t> g_total{0};
std::atomic<bool> g_active{false};

namespace {

std::atomic<CallHook> g_hook{nullptr};

// The armed fault. g_fault_fn is -1 when none is armed; it is stored last
// (release) by InjectFault, so a call that sees it sees the other fields.
std::atomic<int> g_fault_fn{-1};
std::atomic<uint64_t> g_fault_nth{1};
// Counts the calls the armed fault applies to, not all calls made since it was armed.
std::atomic<uint64_t> g_fault_seen{0};
std::atomic<int> g_fault_kind{0};
std::atomic<int> g_fault_errno{EIO};
std::atomic<bool> g_fault_sticky{false};
std::atomic<bool> g_fault_fired{false};
std::atomic<bool> g_fault_any{false};

// Looks at both sources, so clearing the fault leaves the flag up while a hook is still set, and
// the other way round.
void UpdateActive() {
  const bool on = g_hook.load(std::memory_order_acquire) != nullptr ||
                  g_fault_fn.load(std::memory_order_acquire) >= 0;
  g_active.store(on, std::memory_order_release);
}

}  // namespace

[[gnu::noinline]] int GateSlow(Fn fn, uint64_t total, size_t *n) {
  // The hook goes first, so a fault it arms or clears already counts for this very call.
  if (CallHook hook = g_hook.load(std::memory_order_acquire)) hook(fn, total);

  const int armed = g_fault_fn.load(std::memory_order_acquire);
  if (armed < 0) return 0;
  if (armed != static_cast<int>(fn) && !g_fault_any.load(std::memory_order_relaxed)) return 0;
  // Numbers matching calls from 1. With Nth 3, calls 1 and 2 pass and 3 is hit; 4 and later are
  // hit only when sticky.
  const uint64_t seen = g_fault_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t nth = g_fault_nth.load(std::memory_order_relaxed);
  if (seen < nth) return 0;
  if (seen > nth && !g_fault_sticky.load(std::memory_order_relaxed)) return 0;
  g_fault_fired.store(true, std::memory_order_release);

  const auto kind = static_cast<FaultKind>(g_fault_kind.load(std::memory_order_relaxed));
  // A short fault on a call without a byte count falls through and fails with the errno instead.
  if (kind == FaultKind::Short && n != nullptr) {
    *n /= 2;  // at least one byte less for any n >= 1
    return 0;
  }
  const int e = g_fault_errno.load(std::memory_order_relaxed);
  // 0 would tell the caller to go ahead, so a fault armed without an errno becomes EIO.
  return e != 0 ? e : EIO;
}

}  // namespace seams

using namespace seams;

const char *FnName(Fn fn) {
  switch (fn) {
    case Fn::Open: return "open";
    case Fn::Create: return "create";
    case Fn::Read: return "read";
    case Fn::Write: return "write";
    case Fn::Seek: return "seek";
    case Fn::Truncate: return "truncate";
    case Fn::Sync: return "sync";
    case Fn::Stat: return "stat";
    case Fn::Close: return "close";
    case Fn::Lock: return "lock";
    case Fn::Rename: return "rename";
    case Fn::Remove: return "remove";
    case Fn::Watch: return "watch";
    case Fn::Map: return "map";
    case Fn::MappedWrite: return "mapped write";
    case Fn::MappedRead: return "mapped read";
    case Fn::Count: break;
  }
  return "?";
}

void InjectFault(const Fault &fault) {
  g_fault_fn.store(-1, std::memory_order_release);
  // Nth 0 means the first matching call, the same as 1.
  g_fault_nth.store(fault.Nth == 0 ? 1 : fault.Nth, std::memory_order_relaxed);
  g_fault_seen.store(0, std::memory_order_relaxed);
  g_fault_kind.store(static_cast<int>(fault.Kind), std::memory_order_relaxed);
  g_fault_errno.store(fault.Errno, std::memory_order_relaxed);
  g_fault_sticky.store(fault.Sticky, std::memory_order_relaxed);
  g_fault_fired.store(false, std::memory_order_relaxed);
  g_fault_any.store(fault.AnyFunction, std::memory_order_relaxed);
  // An out-of-range function, Fn::Count included, arms nothing, even with AnyFunction set.
  const bool valid =
      static_cast<int>(fault.Function) >= 0 && static_cast<size_t>(fault.Function) < kFnCount;
  g_fault_fn.store(valid ? static_cast<int>(fault.Function) : -1, std::memory_order_release);
  UpdateActive();
}

void ClearFault() {
  // FaultFired keeps its answer until the next InjectFault.
  g_fault_fn.store(-1, std::memory_order_release);
  UpdateActive();
}

bool FaultFired() { return g_fault_fired.load(std::memory_order_acquire); }

uint64_t CallCount(Fn fn) {
  const auto i = static_cast<size_t>(fn);
  return i < kFnCount ? g_count[i].load(std::memory_order_relaxed) : 0;
}

uint64_t TotalCalls() { return g_total.load(std::memory_order_relaxed); }

// Leaves the armed fault's own count alone, so its Nth call does not shift.
void ResetCallCounts() {
  for (auto &c : g_count) c.store(0, std::memory_order_relaxed);
  g_total.store(0, std::memory_order_relaxed);
}

// Null takes the hook out.
void SetCallHook(CallHook hook) {
  g_hook.store(hook, std::memory_order_release);
  UpdateActive();
}

}  // namespace merix::platform
