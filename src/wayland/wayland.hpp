// The one-shot Wayland front end.
#pragma once

namespace peekaroo {

// Takes one shot (a marked-up one with `markup`) and serves its clipboard;
// returns the process's exit status.
int runWayland(bool markup = false);

}  // namespace peekaroo
