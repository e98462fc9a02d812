// An overlay the compositor composes from subsurfaces: the selection and
// its outline moved rather than painted.
#pragma once

#include <wayland-client.h>

#include "core/error.hpp"
#include "core/picture.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {

// Whether the compositor can compose the screen's overlay: subsurfaces and
// viewports offered, and every pixel edge of the selection and its outline
// on a whole surface unit.
bool canCompose(const WlApp& app, const WlScreen& screen);
// Makes the subsurfaces of the selection and the outline, still unmapped.
Result<void> makeLayers(WlApp& app, WlScreen& screen);
// Moves them onto `selection`, in upright picture pixels; no pixel written.
// Where anything changed it commits the overlay, having asked for the
// frame that will show it when `frameListener` is given.
void composeOverlay(WlScreen& screen, Rectangle selection,
             const wl_callback_listener* frameListener = nullptr);
void dropLayers(WlScreen& screen);

}  // namespace peekaroo::wayland
