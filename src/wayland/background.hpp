// The part of the run that serves the clipboard, split off into the
// background.
#pragma once

#include "wayland/state.hpp"

namespace peekaroo::wayland {

// Splits the process once the selection is offered: returns in a child of a
// new session that keeps the connection; the original process ends with 0
// when that child announces serving, or with the child's own status. The
// run is its only thread here (fork copies only the caller): another one
// alive is the program's fault, which ends a debug build at once and keeps
// a release build in the foreground.
void moveToBackground(WlApp& app);
// In the child: lets the terminal and the waiting process go.
void announceServing(WlApp& app);

}  // namespace peekaroo::wayland
