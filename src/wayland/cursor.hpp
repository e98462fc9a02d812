// The crosshair the pointer shows over the overlay.
#pragma once

#include <cstdint>

#include "wayland/state.hpp"

namespace peekaroo::wayland {

// The crosshair on the pointer over `screen`'s overlay, and its end.
void showCrosshair(WlApp& app, std::uint32_t serial, const WlScreen* screen);
void dropCrosshair(WlApp& app);

}  // namespace peekaroo::wayland
