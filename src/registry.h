// Internal access to the registry of set-up databases, for tests and tools
// linked statically. Not exported from the shared library.
#pragma once

namespace merix {

class FILER;

namespace internal {

// Closes whatever each registered database holds open and empties the five
// slots, as if the library had just been loaded.
void ResetRegistry();
// The FILER in slot i (0..4), or null.
FILER *Slot(int i);
// Gives back the slot that holds `f`: closes whatever it holds open (as
// CLOSEDATABASE would, once per open), deletes it and empties the slot, so
// a later SETUPDATABASE can fill it. False when no slot holds `f`. For the
// Python package, whose Database objects come and go.
bool ReleaseSlot(const FILER *f);

}  // namespace internal
}  // namespace merix
