// The connection to the compositor: connecting, its globals, seat and
// outputs, and leaving out outputs no screen can be.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <optional>

#include "core/error.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {

// From now on libwayland's own complaints are kept, not printed: connect()
// names the latest as the cause when it cannot reach the compositor.
void keepLibraryMessages();
Result<void> connectToCompositor(WlApp& app);
// Leaves out, with a line each, the screens the compositor told something
// no output can be; an error when none is left.
Result<void> dropSenselessScreens(WlApp& app);

}  // namespace peekaroo::wayland
