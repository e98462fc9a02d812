// What the overlay's buffers hold: the frozen picture dimmed, the selection
// bright, and the outline around it. Buffers are XRGB8888 (blue, green, red,
// 255 in memory), rows `stride` bytes apart (0: as wide as the picture), the
// picture at their top left; no connection needed here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/picture.hpp"

namespace peekaroo::wayland {

inline constexpr int outlineThickness = 3;

// The whole picture, dimmed, as far as the buffer has room.
void paintDimmed(std::uint8_t* buffer, std::size_t size, const Picture& picture,
                 std::size_t stride = 0);
// The picture's pixels inside `area`, dimmed or as they are.
void repaintDimmed(std::uint8_t* buffer, std::size_t size, const Picture& picture, Rectangle area,
                   std::size_t stride = 0);
void paintBright(std::uint8_t* buffer, std::size_t size, const Picture& picture, Rectangle area,
                 std::size_t stride = 0);
// The band `thickness` wide just outside `selection`, cut at (0, 0, w, h).
void paintFrame(std::uint8_t* buffer, std::size_t size, int w, int h, Rectangle selection,
                int thickness, std::size_t stride = 0);

// The smallest rectangle holding both; an empty one does not count.
Rectangle unite(Rectangle a, Rectangle b);

// One repaint of a buffer: what to restore dimmed, what to show bright, and
// the damage to declare, given what the buffer holds (`drawn`), what the
// screen shows now from either buffer (`shown`), the new selection and the
// picture's bounds. The damage covers every pixel that will differ from the
// screen, so a compositor that copies only damage leaves nothing stale.
struct repaintPlan {
    Rectangle restore;    // drawn grown by the outline, in bounds
    Rectangle selection;  // in bounds
    Rectangle damage;     // all of bounds for a first paint
};
repaintPlan planRepaint(Rectangle drawn, Rectangle shown, Rectangle selection, Rectangle bounds);

}  // namespace peekaroo::wayland
