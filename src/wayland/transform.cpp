/*
 * Maps pixels between the upright screen and the turned picture it is stored in. storedPoint holds
 * the whole geometry as one table; walkOf samples it at three points to get byte steps, storedRect
 * sends two corners through it, and uprightRect runs it with the inverse transform. upright copies
 * a picture by following the walk.
 */
#include "wayland/transform.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "render/pixel_words.hpp"

namespace peekaroo::wayland {

bool validTransform(std::int32_t transform) {
    return transform >= 0 && transform <= 7;
}

std::uint32_t inverse(std::uint32_t transform) {
    // A quarter turn one way is undone by one the other way; a flip, with or
    // without a turn, and a half turn undo themselves.
    if (transform == 1) return 3;
    if (transform == 3) return 1;
    return transform <= 7 ? transform : transformNormal;
}

// width and height are the upright size. For transform 1 and a 3 by 2 screen, (0, 0) lies at {0,
// 2} in pixels stored 2 wide and 3 tall.
PixelPoint storedPoint(std::uint32_t transform, int x, int y, int width, int height) {
    switch (transform) {
        case 1: return {y, width - 1 - x};
        case 2: return {width - 1 - x, height - 1 - y};
        case 3: return {height - 1 - y, x};
        case 4: return {width - 1 - x, y};
        case 5: return {y, x};
        case 6: return {x, height - 1 - y};
        case 7: return {height - 1 - y, width - 1 - x};
        default: return {x, y};
    }
}

StoredWalk walkOf(std::uint32_t transform, int width, int height, std::size_t stride) {
    auto offset = [&](int x, int y) {
        const PixelPoint p = storedPoint(transform, x, y, width, height);
        return std::ptrdiff_t(p.y) * std::ptrdiff_t(stride) + std::ptrdiff_t(p.x) * 4;
    };
    // With transform 1, a 3 by 2 screen and stride 8, base is 16, dx is -8 and dy is 4. Steps may
    // be negative, hence the signed type.
    const std::ptrdiff_t base = offset(0, 0);
    return {base, offset(1, 0) - base, offset(0, 1) - base};
}

Rectangle storedRect(std::uint32_t transform, Rectangle upright, int width, int height) {
    if (upright.empty()) return {};
    const PixelPoint a = storedPoint(transform, upright.x0, upright.y0, width, height);
    // x1 and y1 lie one past the rectangle, so its last pixel is mapped. A turn can swap the
    // corners' order; min and max restore it.
    const PixelPoint b = storedPoint(transform, upright.x1 - 1, upright.y1 - 1, width, height);
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1,
            std::max(a.y, b.y) + 1};
}

Rectangle uprightRect(std::uint32_t transform, Rectangle stored, int width, int height) {
    // Here the stored picture plays the upright part, so width and height are its own size.
    return storedRect(inverse(transform), stored, width, height);
}

Picture upright(const Picture& stored, std::uint32_t transform) {
    const Rectangle size = uprightBounds(transform, stored.width, stored.height);
    const int w = size.width(), h = size.height();
    Picture out = Picture::make(w, h);
    if (w == 0 || h == 0) return out;
    const auto [base, dx, dy] = walkOf(transform, w, h, stored.stride());
    const std::uint8_t* src = stored.pixels.get();
    // Transforms 0 and 6 keep a row's pixels in order, so whole rows are copied; for 6, dy is
    // negative and the rows are read bottom up.
    if (dx == 4) {
        for (int y = 0; y < h; ++y) std::memcpy(out.row(y), src + base + y * dy, out.stride());
        return out;
    }
    // A quarter turn reads the stored picture down its columns: in tiles,
    // so that the rows a tile reads stay in cache while it is written.
    constexpr int tile = 64;
    for (int ty = 0; ty < h; ty += tile)
        for (int tx = 0; tx < w; tx += tile) {
            const int yEnd = std::min(ty + tile, h), xEnd = std::min(tx + tile, w);
            for (int y = ty; y < yEnd; ++y) {
                std::uint8_t* dst = out.row(y);
                const std::uint8_t* from = src + base + std::ptrdiff_t(y) * dy;
                for (int x = tx; x < xEnd; ++x)
                    pixelWords::store(dst + 4 * x, pixelWords::load(from + std::ptrdiff_t(x) * dx));
            }
        }
    return out;
}

}  // namespace peekaroo::wayland
