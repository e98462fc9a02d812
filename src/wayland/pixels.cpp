#include "wayland/pixels.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "render/render.hpp"
#include "render/pixel_words.hpp"

namespace peekaroo::wayland {
namespace {

using pixelWords::dimChannel;
using pixelWords::store;

// `count` pixels, dimmed, from red-first or blue-first memory. Two plain
// loops vectorise where one with a 4-byte pattern does not; they take a
// short run at a time, so that the second finds it still in cache.
template <bool BlueFirst>
void dimPixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    constexpr std::size_t run = 2048;
    // 5000 pixels go as runs of 2048, 2048 and 904.
    for (std::size_t from = 0; from < count; from += run) {
        const std::size_t n = std::min(run, count - from);
        const std::uint8_t* in = src + 4 * from;
        std::uint8_t* out = dst + 4 * from;
        for (std::size_t i = 0; i < 4 * n; ++i) out[i] = dimChannel(in[i]);
        // The loop above dimmed the fourth byte as well, so this pass, in place, has to come
        // second to make it opaque again.
        if constexpr (BlueFirst)
            pixelWords::makeOpaque(out, out, n);
        else
            pixelWords::swapToOpaque(out, out, n);
    }
}

// A whole screen is dimmed on two threads, the second taking the lower
// half: the overlay waits on this pass, and the compositor is idle
// meanwhile. Without a second thread it is done on one.
template <bool BlueFirst>
void dimScreen(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    // Counted in pixels: 1920x1080 (2073600) is split into two halves of 1036800, while 1280x720
    // (921600) stays on one thread.
    constexpr std::size_t worthASecondThread = 1u << 20;
    if (count >= worthASecondThread) {
        const std::size_t half = count / 2;
        std::optional<std::thread> lower;
        try {
            // An odd count leaves its extra pixel to this half. If the thread cannot start,
            // `lower` stays empty and the single pass at the end does everything.
            lower.emplace(dimPixels<BlueFirst>, src + 4 * half, dst + 4 * half, count - half);
        } catch (const std::system_error&) {
        }
        if (lower) {
            dimPixels<BlueFirst>(src, dst, half);
            // Both memories must outlive the thread, so it is joined before returning.
            lower->join();
            return;
        }
    }
    dimPixels<BlueFirst>(src, dst, count);
}

template <bool BlueFirst>
void copyPixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    if constexpr (BlueFirst)
        pixelWords::makeOpaque(src, dst, count);
    else
        pixelWords::swapToOpaque(src, dst, count);
}

// Runs `op` over the rows of `area` that lie wholly inside both the
// picture and the buffer; pixels beyond either end are skipped.
template <class Op>
void eachRow(std::uint8_t* buffer, std::size_t size, std::size_t stride,
             const PixelSource& picture, Rectangle area, Op op) {
    area = area.intersect(picture.rect());
    if (area.empty()) return;
    const std::size_t from = picture.stride;
    if (stride == 0) stride = std::size_t(picture.width) * 4;
    for (int y = area.y0; y < area.y1; ++y) {
        std::size_t offset = stride * std::size_t(y) + std::size_t(area.x0) * 4;
        const std::size_t in = from * std::size_t(y) + std::size_t(area.x0) * 4;
        if (offset >= size || in >= picture.size) return;
        std::size_t count = std::min<std::size_t>(std::size_t(area.width()), (size - offset) / 4);
        count = std::min(count, (picture.size - in) / 4);
        op(picture.data + in, buffer + offset, count);
    }
}

}  // namespace

void paintDimmed(std::uint8_t* buffer, std::size_t size, const PixelSource& picture,
                 std::size_t stride) {
    const std::size_t packed = std::size_t(picture.width) * 4;
    if ((stride == 0 || stride == packed) && picture.stride == packed) {
        const std::size_t count = std::min(size, picture.size) / 4;
        if (picture.blueFirst)
            dimScreen<true>(picture.data, buffer, count);
        else
            dimScreen<false>(picture.data, buffer, count);
    } else if (picture.blueFirst) {
        eachRow(buffer, size, stride, picture, picture.rect(), dimPixels<true>);
    } else {
        eachRow(buffer, size, stride, picture, picture.rect(), dimPixels<false>);
    }
}

void repaintDimmed(std::uint8_t* buffer, std::size_t size, const PixelSource& picture,
                   Rectangle area, std::size_t stride) {
    if (picture.blueFirst)
        eachRow(buffer, size, stride, picture, area, dimPixels<true>);
    else
        eachRow(buffer, size, stride, picture, area, dimPixels<false>);
}

void paintBright(std::uint8_t* buffer, std::size_t size, const PixelSource& picture, Rectangle area,
                 std::size_t stride) {
    if (picture.blueFirst)
        eachRow(buffer, size, stride, picture, area, copyPixels<true>);
    else
        eachRow(buffer, size, stride, picture, area, copyPixels<false>);
}

void paintFrame(std::uint8_t* buffer, std::size_t size, int w, int h, Rectangle selection,
                int thickness, std::size_t stride) {
    if (stride == 0) stride = std::size_t(w) * 4;
    const Rectangle band = selection.grow(thickness).intersect({0, 0, w, h});
    if (band.empty() || selection.empty()) return;
    const std::uint32_t colour = 0xFF000000u | (std::uint32_t(outlineColour[0]) << 16) |
                                 (std::uint32_t(outlineColour[1]) << 8) | outlineColour[2];
    auto fill = [&](int y, int x0, int x1) {
        for (int x = x0; x < x1; ++x) {
            std::size_t offset = std::size_t(x) * 4 + stride * std::size_t(y);
            if (offset + 4 > size) return;
            store(buffer + offset, colour);
        }
    };
    for (int y = band.y0; y < band.y1; ++y) {
        // Selection 10..20 both ways with thickness 3 gives a band of 7..23: row 8 is filled from
        // 7 to 22, row 12 only at 7 to 9 and 20 to 22. Pixels inside the selection are left alone.
        if (y < selection.y0 || y >= selection.y1) {
            fill(y, band.x0, band.x1);
        } else {
            fill(y, band.x0, std::min(selection.x0, band.x1));
            fill(y, std::max(selection.x1, band.x0), band.x1);
        }
    }
}

Rectangle unite(Rectangle a, Rectangle b) {
    // Without these checks an empty rectangle at the origin would stretch the result to 0, 0.
    if (a.empty()) return b.empty() ? Rectangle{} : b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
            std::max(a.y1, b.y1)};
}

RepaintPlan planRepaint(Rectangle drawn, Rectangle shown, Rectangle selection, Rectangle bounds) {
    RepaintPlan plan;
    plan.restore = drawn.grow(outlineThickness).intersect(bounds);
    plan.selection = selection.intersect(bounds);
    const Rectangle grown = plan.selection.grow(outlineThickness).intersect(bounds);
    const Rectangle onScreen = shown.grow(outlineThickness).intersect(bounds);
    plan.damage = unite(unite(plan.restore, grown), onScreen);
    if (plan.damage.empty()) plan.damage = bounds;
    return plan;
}

}  // namespace peekaroo::wayland
