// Test pictures and plain, obviously-correct versions of the pixel work that
// the fast code must match byte for byte.
#pragma once

#include <cstdint>

#include "render/render.hpp"

namespace render_testing {

using peekaroo::Picture;
using peekaroo::Rectangle;

// Random bytes; alpha is 255 unless `randomAlpha`.
Picture noise(int width, int height, std::uint32_t seed, bool randomAlpha = false);
Picture filled(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// The box average exactly as defined: 32-bit sums divided per pixel.
Picture referenceShrink(const Picture& picture);
// Dims every pixel outside `bright` one by one.
void referenceDim(Picture& picture, Rectangle bright);

bool samePixels(const Picture& a, const Picture& b);
// The pixels of `area` in `picture` as a new picture.
Picture cut(const Picture& picture, Rectangle area);

}  // namespace render_testing
