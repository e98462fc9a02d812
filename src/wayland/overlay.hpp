// The dimmed overlay over every screen: its surfaces and buffers, painting
// the selection, the frames a change waits for, and screens lost under it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/picture.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {

void showOverlay(WlApp& app);
void hideOverlay(WlApp& app);
void firstPaint(WlApp& app, WlScreen& screen);
void prepareSecondBuffers(WlApp& app);
Result<std::unique_ptr<WlBuffer>> newBuffer(WlApp& app, WlScreen* screen, int width, int height);
// `selection` in upright picture pixels.
void paintOverlay(WlApp& app, WlScreen& screen, Rectangle selection);
// When the drag's latest selection, held for a frame the compositor has
// not answered, must be shown anyway; then showing it (the markup overlay's
// changes too).
std::optional<std::chrono::steady_clock::time_point> lateFrameDue(const WlApp& app);
void showLateFrames(WlApp& app);
// The single shot's overlay: a buffer given back shows the selection that
// waited for it, a resized one is shown whole, and the composed overlay's
// selection held for a frame is shown late.
void singleBufferReleased(WlScreen& screen);
void singleResized(WlScreen& screen);
std::optional<std::chrono::steady_clock::time_point> singleFrameDue(const WlApp& app);
void showLateSingle(WlApp& app);
void releaseFrozenScreens(WlApp& app);
// Once the overlay is hidden: its buffers, before the shot needs memory.
void releaseOverlayBuffers(WlApp& app);
// The overlay of one screen is gone (its output removed, or the compositor
// closed its layer): its surface and buffers are given back (the surface of
// a removed output only with its screen) and the others go on, unless the
// drag was on it or no overlay is left.
void overlayLost(WlApp& app, WlScreen& screen, bool outputGone);
// Between events: the overlays whose layer the compositor closed.
void dropClosedOverlays(WlApp& app);

}  // namespace peekaroo::wayland
