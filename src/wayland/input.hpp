// The pointer: the drag of a single shot, the selection it settles on, and
// writing the shot.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <optional>

#include "core/picture.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {

extern const wl_pointer_listener pointerListener;
// The single shot's drag: the selection follows the pointer, the release
// settles it, the right button cancels.
void singlePointerMoved(WlApp& app);
void singleButton(WlApp& app, std::uint32_t button, bool pressed);
// The selection a shot is to be written of, on `dragOn`: none when the
// drag was too small or had no screen.
std::optional<Rectangle> settle(WlApp& app);
// Writes the shot from the frozen picture; the overlay must be hidden
// already. None when it was not written, which the user has been told.
std::optional<FinishedShot> finishShot(WlApp& app, Rectangle selection);

}  // namespace peekaroo::wayland
