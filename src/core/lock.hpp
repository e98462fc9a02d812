// The single-instance locks: one for the resident X11 program, one for a
// Wayland shot, each a flock on a file in the runtime folder, or in the
// temporary folder under a name that carries the user id.
#pragma once

#include <string_view>

namespace peekaroo {

// True when the mode may start: the lock is held, or no lock file of this
// user's own could be opened at all. False when another process holds it.
bool lockSingleInstance(std::string_view name);
// Lets the next shot start while this process still serves the clipboard.
void releaseLock();

}  // namespace peekaroo
