/*
 * Builds test pictures and computes slow reference results, four bytes per pixel with alpha last.
 * Noise depends only on its arguments, so a failing case repeats exactly. The reference shrink
 * returns a new picture while the reference dim edits in place, so tests can chain them and
 * compare the outcome byte for byte.
 */
#include "pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace render_testing {

Picture noise(int width, int height, std::uint32_t seed, bool randomAlpha) {
    Picture p = Picture::make(width, height);
    // The + 1 makes seed 0 start at 1; a xorshift state of zero would stay zero.
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < p.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The state advances for alpha bytes too, so a seed gives the same colours with or without
        // random alpha.
        p.pixels[i] = (i % 4 == 3 && !randomAlpha) ? 255 : std::uint8_t(state >> 7);
    }
    return p;
}

Picture filled(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Picture p = Picture::make(width, height);
    for (std::size_t i = 0; i < p.size(); i += 4) {
        p.pixels[i] = r;
        p.pixels[i + 1] = g;
        p.pixels[i + 2] = b;
        p.pixels[i + 3] = 255;
    }
    return p;
}

Picture referenceShrink(const Picture& picture) {
    const int w = picture.width, h = picture.height;
    const int m = std::max(w, h);
    if (m <= 2000) return picture.clone();
    const double s = 2000.0 / m;
    // Rounds half up but keeps one column: a width of 5 scaled by 2000 / 70001 rounds to 0 and
    // becomes 1.
    const int shrunkW = std::max(1, int(std::floor(w * s + 0.5)));
    const int shrunkH = std::max(1, int(std::floor(h * s + 0.5)));
    Picture out = Picture::make(shrunkW, shrunkH);
    for (int i = 0; i < shrunkH; ++i) {
        // Neighbouring blocks share their bounds, so no row is skipped or counted twice: 2160 rows
        // to 1125 gives 0 to 1, then 1 to 3.
        std::int64_t ya = std::int64_t(h) * i / shrunkH, yb = std::int64_t(h) * (i + 1) / shrunkH;
        if (yb <= ya) yb = ya + 1;
        for (int j = 0; j < shrunkW; ++j) {
            std::int64_t xa = std::int64_t(w) * j / shrunkW, xb = std::int64_t(w) * (j + 1) / shrunkW;
            if (xb <= xa) xb = xa + 1;
            std::uint32_t sum[3] = {0, 0, 0}, count = 0;
            for (auto y = ya; y < yb; ++y)
                for (auto x = xa; x < xb; ++x) {
                    for (int c = 0; c < 3; ++c) sum[c] += picture.row(int(y))[4 * x + c];
                    ++count;
                }
            for (int c = 0; c < 3; ++c) out.row(i)[4 * j + c] = std::uint8_t(sum[c] / count);
            out.row(i)[4 * j + 3] = 255;
        }
    }
    return out;
}

void referenceDim(Picture& picture, Rectangle bright) {
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (!bright.contains(x, y))
                for (int c = 0; c < 3; ++c) {
                    std::uint8_t& v = picture.row(y)[4 * x + c];
                    // Integer division truncates: 128 * 65 / 100 is 83.
                    v = std::uint8_t(v * 65 / 100);
                }
}

bool samePixels(const Picture& a, const Picture& b) {
    // Sizes come first, since memcmp reads a.size() bytes from both.
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.pixels.get(), b.pixels.get(), a.size()) == 0;
}

// Nothing is clipped here, so `area` must lie inside `picture`.
Picture cut(const Picture& picture, Rectangle area) {
    Picture out = Picture::make(area.width(), area.height());
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(out.row(y), picture.row(area.y0 + y) + 4 * area.x0, out.stride());
    return out;
}

}  // namespace render_testing
