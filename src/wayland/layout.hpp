// Where a surface position lies in a screen's picture, and how an overlay
// meets an output of a fractional scale.
#pragma once

#include <cstdint>
#include <optional>

#include "core/picture.hpp"
#include "wayland/state.hpp"
#include "wayland/windows.hpp"

namespace peekaroo::wayland {

// The scale with the smallest denominator that makes the logical size of
// the pixel size (0 when none does).
double simplestScale(int pixelsWide, int pixelsHigh, int logicalWide, int logicalHigh);
// An overlay for an output of a fractional scale: its surface in logical
// units, and buffers exactly as many pixels as the compositor makes of it.
struct OverlayFit {
    double scale = 0;
    std::int32_t surfaceWidth = 0, surfaceHeight = 0;
    std::int32_t bufferWidth = 0, bufferHeight = 0;
};
std::optional<OverlayFit> fractionalFit(const WlScreen& screen, int pixelsWide, int pixelsHigh);
// A surface position in the upright picture pixels of `screen` (none:
// scale 1), inside the picture; the output's last logical unit is its far
// edge.
Point toPicture(const WlScreen* screen, double u, double v);
// A position on the surface of `from` in the picture pixels of `to`.
Point toPictureOf(const WlScreen* from, const WlScreen& to, double u, double v);

// The frozen picture's size as the user sees the output.
Rectangle uprightBounds(const WlScreen& screen);
// How many of the overlay's buffer pixels make one logical unit on the
// screen: its integer scale, the true one of a fractional scale, or what
// the viewport stretches the picture by.
double unitScale(const WlScreen& screen);
// The selection's centre in the desktop's logical layout, where the
// compositors' IPC places windows.
LayoutPoint layoutCentre(const WlScreen& screen, Rectangle selection);

}  // namespace peekaroo::wayland
