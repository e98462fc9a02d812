// Pixel work behind shrink, full and crop: the box-average downscaler and
// the dimming, written as tight integer loops over rows so that a 4K screen
// takes a few milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/render.hpp"

namespace peekaroo::detail {

// A read-only window onto pixels that may belong to a larger picture, so
// that crop can shrink its area without cutting it out first.
struct PixelView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;

    const std::uint8_t* row(int y) const { return data + stride * std::size_t(y); }
};

PixelView viewOf(const Picture& picture);
PixelView viewOf(const Picture& picture, Rectangle area);  // area must lie inside

struct ShrinkPlan {
    int width = 0;
    int height = 0;
    double scale = 1;
};

// The size a picture of width x height shrinks to; scale 1 means "leave it".
ShrinkPlan planShrink(int width, int height);

// Maps a rectangle by the scale: minimum corner down, maximum corner to
// nearest, then canonical form.
Rectangle scaleRectangle(Rectangle r, double scale);

// Box-averages `source` down to the plan's size (the plan's scale must be
// below 1). When `bright` is given, every output pixel outside it is dimmed
// while its row is still in the cache.
Picture shrinkView(PixelView source, const ShrinkPlan& plan, const Rectangle* bright);

// A byte copy of `source`, dimmed outside `bright` in the same pass (or not
// at all when `bright` is null).
Picture copyView(PixelView source, const Rectangle* bright);

// floor(v * 65 / 100) as a multiply and shift; exact for every byte value.
inline constexpr std::uint32_t dimMultiplier = 42599;
constexpr std::uint8_t dimValue(std::uint32_t v) {
    return std::uint8_t((v * dimMultiplier) >> 16);
}

// Dims `count` pixels of `source` into `target` (which may be the same
// memory), leaving alpha alone.
void dimPixels(std::uint8_t* target, const std::uint8_t* source, int count);

// The averages divide a block sum n <= 255 * d by the block's pixel count d.
// For d <= maxFastCount, floor(n / d) == (n * fastReciprocal(d)) >> 24
// exactly, and n * fastReciprocal(d) fits in 32 bits.
inline constexpr std::uint32_t maxFastCount = 256;
constexpr std::uint32_t fastReciprocal(std::uint32_t d) {
    return ((1u << 24) + d - 1) / d;
}
constexpr std::uint32_t fastDivide(std::uint32_t n, std::uint32_t reciprocal) {
    return (n * reciprocal) >> 24;
}

// Small blocks (up to maxSmallCount pixels, screens up to about four times
// the longest side) divide eight 16-bit sums at once: the high half of
// n * smallMultiplier(d), plus n itself when d is 1 (whose multiplier,
// 65536, does not fit).
inline constexpr std::uint32_t maxSmallCount = 16;
constexpr std::uint16_t smallMultiplier(std::uint32_t d) {
    return d == 1 ? 0 : std::uint16_t((65536u + d - 1) / d);
}
constexpr std::uint16_t smallKeep(std::uint32_t d) {
    return d == 1 ? 0xFFFF : 0;
}
constexpr std::uint32_t smallDivide(std::uint32_t n, std::uint32_t d) {
    return ((n * smallMultiplier(d)) >> 16) + (n & smallKeep(d));
}

}  // namespace peekaroo::detail
