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

}  // namespace internal
}  // namespace merix
