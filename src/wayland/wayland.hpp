// The one-shot Wayland front end.
#pragma once

namespace peekaroo {

// Takes one shot and serves its clipboard; returns the process's exit status.
int runWayland();

}  // namespace peekaroo
