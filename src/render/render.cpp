#include "render/render.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "render/scale.hpp"

namespace peekaroo {

namespace {

// Frame of full.png and crop.png, and the margin round the selection in
// crop.png: 15 percent of its longer side, never under 40 pixels.
constexpr int fullFrame = 4;
constexpr int cropFrame = 3;
constexpr int minimumMargin = 40;

// Buffers from this size on ask for transparent huge pages.
constexpr std::size_t hugePageWorthy = std::size_t(4) << 20;
constexpr std::size_t hugePage = std::size_t(2) << 20;

void fill(std::uint8_t* row, int x0, int x1) {
    for (int x = x0; x < x1; ++x) std::memcpy(row + 4 * std::size_t(x), outlineColour, 4);
}

}  // namespace

Rectangle Rectangle::canonical(int xa, int ya, int xb, int yb) {
    return {std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
}

Rectangle Rectangle::intersect(const Rectangle& other) const {
    Rectangle r{std::max(x0, other.x0), std::max(y0, other.y0), std::min(x1, other.x1),
                std::min(y1, other.y1)};
    if (r.empty()) return {};
    return r;
}

Rectangle Rectangle::grow(int n) const {
    if (empty()) return *this;
    return {x0 - n, y0 - n, x1 + n, y1 + n};
}

largeBytes largeBuffer(std::size_t bytes) {
    if (bytes < hugePageWorthy) {
        void* block = ::operator new[](std::max<std::size_t>(bytes, 1));
        return largeBytes(static_cast<std::uint8_t*>(block), {block});
    }
    // The spare huge page at the end is address space only: never touched.
    std::size_t whole = (bytes + hugePage - 1) & ~(hugePage - 1);
    void* block = ::operator new[](whole + hugePage);
    auto start = (reinterpret_cast<std::uintptr_t>(block) + hugePage - 1) & ~(hugePage - 1);
    auto* bytesStart = reinterpret_cast<std::uint8_t*>(start);
    ::madvise(bytesStart, whole, MADV_HUGEPAGE);
    return largeBytes(bytesStart, {block});
}

std::jthread faultInBeside(std::uint8_t* bytes, std::size_t size) {
    try {
        return std::jthread([bytes, size](std::stop_token stop) {
            for (std::size_t at = 0; at < size && !stop.stop_requested(); at += hugePage)
                ::madvise(bytes + at, std::min(hugePage, size - at), MADV_POPULATE_WRITE);
        });
    } catch (const std::system_error&) {
        return {};
    }
}

Picture Picture::make(int width, int height) {
    Picture p;
    p.width = width;
    p.height = height;
    p.pixels = largeBuffer(p.size());
    return p;
}

Picture Picture::clone() const {
    Picture p = make(width, height);
    if (size() > 0) std::memcpy(p.pixels.get(), pixels.get(), size());
    return p;
}

shrunkPicture shrink(const Picture& picture) {
    const detail::shrinkPlan plan = detail::planShrink(picture.width, picture.height);
    if (plan.scale == 1) return {picture.clone(), 1};
    return {detail::shrinkView(detail::viewOf(picture), plan, nullptr), plan.scale};
}

void outline(Picture& picture, Rectangle r, int width) {
    const Rectangle area = r.grow(width).intersect(picture.rect());
    if (area.empty()) return;
    for (int y = area.y0; y < area.y1; ++y) {
        std::uint8_t* row = picture.row(y);
        if (y < r.y0 || y >= r.y1) {
            fill(row, area.x0, area.x1);
        } else {
            fill(row, area.x0, std::min(r.x0, area.x1));
            fill(row, std::max(r.x1, area.x0), area.x1);
        }
    }
}

fullPicture full(const Picture& picture, Rectangle selection) {
    // The dimming happens while each row is made, so the picture is walked
    // once whether it is shrunk or only copied.
    const detail::shrinkPlan plan = detail::planShrink(picture.width, picture.height);
    const Rectangle region = detail::scaleRectangle(selection, plan.scale)
                                 .intersect(Rectangle{0, 0, plan.width, plan.height});
    fullPicture result;
    if (plan.scale == 1)
        result.picture = detail::copyView(detail::viewOf(picture), &region);
    else
        result.picture = detail::shrinkView(detail::viewOf(picture), plan, &region);
    result.region = region;
    outline(result.picture, region, fullFrame);
    return result;
}

Picture crop(const Picture& picture, Rectangle selection) {
    const std::int64_t longer = std::max(selection.width(), selection.height());
    const int margin = std::max(int(longer * 15 / 100), minimumMargin);
    const Rectangle area = selection.grow(margin).intersect(picture.rect());
    // Only the area is read: a small one is copied as it is, a huge one is
    // shrunk straight out of the screen's pixels.
    const detail::pixelView view = detail::viewOf(picture, area);
    const detail::shrinkPlan plan = detail::planShrink(area.width(), area.height());
    Picture result =
        plan.scale == 1 ? detail::copyView(view, nullptr) : detail::shrinkView(view, plan, nullptr);
    const Rectangle moved{selection.x0 - area.x0, selection.y0 - area.y0, selection.x1 - area.x0,
                          selection.y1 - area.y0};
    outline(result, detail::scaleRectangle(moved, plan.scale), cropFrame);
    return result;
}

}  // namespace peekaroo
