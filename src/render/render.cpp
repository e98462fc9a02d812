#include "render/render.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "render/scale.hpp"

namespace peekaroo {

namespace {

// Frame of full.png and crop.png, and the margin round the selection in
// crop.png: 15 percent of its longer side, never under 40 pixels.
constexpr int fullFrame = 4;
constexpr int cropFrame = 3;
constexpr int minimumMargin = 40;

void fill(std::uint8_t* row, int x0, int x1) {
    for (int x = x0; x < x1; ++x) std::memcpy(row + 4 * std::size_t(x), outlineColour, 4);
}

}  // namespace

ShrunkPicture shrink(const Picture& picture) {
    const detail::ShrinkPlan plan = detail::planShrink(picture.width, picture.height);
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

FullPicture full(const Picture& picture, Rectangle selection) {
    // The dimming happens while each row is made, so the picture is walked
    // once whether it is shrunk or only copied.
    const detail::ShrinkPlan plan = detail::planShrink(picture.width, picture.height);
    const Rectangle region = detail::scaleRectangle(selection, plan.scale)
                                 .intersect(Rectangle{0, 0, plan.width, plan.height});
    FullPicture result;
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
    const detail::PixelView view = detail::viewOf(picture, area);
    const detail::ShrinkPlan plan = detail::planShrink(area.width(), area.height());
    Picture result =
        plan.scale == 1 ? detail::copyView(view, nullptr) : detail::shrinkView(view, plan, nullptr);
    const Rectangle moved{selection.x0 - area.x0, selection.y0 - area.y0, selection.x1 - area.x0,
                          selection.y1 - area.y0};
    outline(result, detail::scaleRectangle(moved, plan.scale), cropFrame);
    return result;
}

}  // namespace peekaroo
