// Rotated and flipped outputs. wl_output.transform names how the output's
// pixels (its mode, as screencopy hands them over) are turned to give the
// screen as the user sees it, the upright screen that surfaces and the
// pointer live in; wl_surface.set_buffer_transform with the same value asks
// the compositor to show a buffer in the output's own orientation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/render.hpp"

namespace peekaroo::wayland {

// The eight values of wl_output.transform: 0 to 3 turn by quarter turns,
// 4 to 7 flip first. Anything else counts as 0.
inline constexpr std::uint32_t transformNormal = 0;
inline constexpr std::uint32_t transformFlipped = 4;

bool validTransform(std::int32_t transform);
// Turned by a quarter: width and height trade places.
inline bool swapsAxes(std::uint32_t transform) {
    return (transform & 1) != 0;
}
// The transform that undoes `transform`.
std::uint32_t inverse(std::uint32_t transform);

struct PixelPoint {
    int x = 0, y = 0;
    bool operator==(const PixelPoint&) const = default;
};

// Where the pixel (x, y) of the upright screen of size `width` x `height`
// lies in the pixels stored with `transform`.
PixelPoint storedPoint(std::uint32_t transform, int x, int y, int width, int height);
// Where the stored pixel of upright (x, y) lies, in bytes from the first of
// rows `stride` bytes apart: base + x·dx + y·dy. The turn is affine, so a
// row is walked by adding instead of asking where each pixel goes.
struct StoredWalk {
    std::ptrdiff_t base = 0, dx = 4, dy = 0;
    std::ptrdiff_t at(int x, int y) const { return base + x * dx + y * dy; }
};
StoredWalk walkOf(std::uint32_t transform, int width, int height, std::size_t stride);
// The same for a rectangle; and back, from stored pixels of the stored
// picture's size to upright ones.
Rectangle storedRect(std::uint32_t transform, Rectangle upright, int width, int height);
Rectangle uprightRect(std::uint32_t transform, Rectangle stored, int width, int height);

// The upright size of pixels stored with `transform`.
inline Rectangle uprightBounds(std::uint32_t transform, int storedWidth, int storedHeight) {
    return swapsAxes(transform) ? Rectangle{0, 0, storedHeight, storedWidth}
                                : Rectangle{0, 0, storedWidth, storedHeight};
}

// A new picture of `stored` turned upright.
Picture upright(const Picture& stored, std::uint32_t transform);

}  // namespace peekaroo::wayland
