// The crosshair the pointer shows over the overlay.
#pragma once

#include <cstdint>

#include "wayland/state.hpp"

namespace peekaroo::wayland {

// The crosshair on the pointer over `screen`'s overlay, and its end.
void showCrosshair(wlApp& app, std::uint32_t serial, const wlScreen* screen);
void dropCrosshair(wlApp& app);

}  // namespace peekaroo::wayland
