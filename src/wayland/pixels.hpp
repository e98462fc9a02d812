// What the overlay's buffers hold: the frozen picture dimmed, the selection
// bright, and the outline around it. Buffers are XRGB8888 (blue, green, red,
// 255 in memory), rows `stride` bytes apart (0: as wide as the picture), the
// picture at their top left; no connection needed here. The frozen picture
// is read in the layout it was captured in: XRGB or XBGR rows (the fourth
// byte ignored), or an RGBA picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/picture.hpp"

namespace peekaroo::wayland {

inline constexpr int outlineThickness = 3;

// Frozen pixels as they lie in memory: four bytes a pixel, rows `stride`
// apart from the top, blue first (XRGB8888, ARGB8888) or red first
// (XBGR8888, ABGR8888, RGBA pictures).
struct PixelSource {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int width = 0, height = 0;
    std::size_t stride = 0;
    bool blueFirst = false;
    Rectangle rect() const { return {0, 0, width, height}; }
};
inline PixelSource sourceOf(const Picture& picture) {
    return {picture.pixels.get(), picture.size(), picture.width, picture.height, picture.stride(),
            false};
}

// The whole picture, dimmed, as far as the buffer has room.
void paintDimmed(std::uint8_t* buffer, std::size_t size, const PixelSource& picture,
                 std::size_t stride = 0);
inline void paintDimmed(std::uint8_t* buffer, std::size_t size, const Picture& picture,
                        std::size_t stride = 0) {
    paintDimmed(buffer, size, sourceOf(picture), stride);
}
// The picture's pixels inside `area`, dimmed or as they are.
void repaintDimmed(std::uint8_t* buffer, std::size_t size, const PixelSource& picture,
                   Rectangle area, std::size_t stride = 0);
void paintBright(std::uint8_t* buffer, std::size_t size, const PixelSource& picture, Rectangle area,
                 std::size_t stride = 0);
inline void repaintDimmed(std::uint8_t* buffer, std::size_t size, const Picture& picture,
                          Rectangle area, std::size_t stride = 0) {
    repaintDimmed(buffer, size, sourceOf(picture), area, stride);
}
inline void paintBright(std::uint8_t* buffer, std::size_t size, const Picture& picture,
                        Rectangle area, std::size_t stride = 0) {
    paintBright(buffer, size, sourceOf(picture), area, stride);
}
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
struct RepaintPlan {
    Rectangle restore;    // drawn grown by the outline, in bounds
    Rectangle selection;  // in bounds
    Rectangle damage;     // all of bounds for a first paint
};
RepaintPlan planRepaint(Rectangle drawn, Rectangle shown, Rectangle selection, Rectangle bounds);

}  // namespace peekaroo::wayland
