#include "markup_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sway_testing {
namespace {

Rgb rgbAt(const Picture& p, int x, int y) {
    const std::uint8_t* px = p.row(y) + std::size_t(x) * 4;
    return {px[0], px[1], px[2]};
}

// Where the number badge of spot `number` sits: 20 pixels high, 12 plus 8 a
// digit wide, just above the outline at the spot's top-left corner.
Box badge(Box spot, int number, int frame) {
    int width = 12 + 8 * int(std::to_string(number).size());
    return {spot.x0 - frame, spot.y0 - frame - 20, spot.x0 - frame + width, spot.y0 - frame};
}

}  // namespace

Box Box::cut(int w, int h) const {
    return {std::max(x0, 0), std::max(y0, 0), std::min(x1, w), std::min(y1, h)};
}

void expectPicture(const std::string& path, const Picture& output, Box area,
                   const std::vector<Box>& spots, const std::vector<int>& numbers, int frame,
                   bool dimmed, const std::vector<Box>& only) {
    auto png = readPNG(path);
    ASSERT_TRUE(png) << path;
    ASSERT_EQ(png->width, area.x1 - area.x0) << path;
    ASSERT_EQ(png->height, area.y1 - area.y0) << path;
    std::vector<Box> badges;
    for (std::size_t i = 0; i < spots.size(); ++i)
        badges.push_back(badge(spots[i], numbers[i], frame));
    int wrong = 0;
    for (int y = area.y0; y < area.y1; ++y)
        for (int x = area.x0; x < area.x1; ++x) {
            if (std::ranges::any_of(badges, [&](Box b) { return b.contains(x, y); })) continue;
            if (!only.empty() && std::ranges::none_of(only, [&](Box b) { return b.contains(x, y); }))
                continue;
            Rgb want = rgbAt(output, x, y);
            bool inSpot = std::ranges::any_of(spots, [&](Box r) { return r.contains(x, y); });
            bool inFrame = !inSpot && std::ranges::any_of(spots, [&](Box r) {
                return r.grow(frame).contains(x, y);
            });
            if (inFrame)
                want = badgeRed;
            else if (!inSpot && dimmed)
                for (int& c : want) c = c * 65 / 100;
            if (rgbAt(*png, x - area.x0, y - area.y0) != want && wrong++ < 5)
                ADD_FAILURE() << path << " at " << x << "," << y;
        }
    EXPECT_EQ(wrong, 0) << path;
    for (Box b : badges) {
        int reds = 0, whites = 0, all = 0;
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x, ++all) {
                Rgb c = rgbAt(*png, x - area.x0, y - area.y0);
                reds += c == badgeRed;
                whites += c == Rgb{255, 255, 255};
            }
        EXPECT_GT(reds * 2, all) << path;
        EXPECT_GT(whites, 0) << path << ": no number in the badge";
    }
}

Box closeUpArea(Box focus, int w, int h) {
    int margin = std::max(std::max(focus.x1 - focus.x0, focus.y1 - focus.y0) * 15 / 100, 40);
    return focus.grow(margin).cut(w, h);
}

std::vector<std::string> noteUnder(const std::vector<std::string>& text, const std::string& heading) {
    std::vector<std::string> quoted;
    auto at = std::ranges::find(text, heading);
    if (at == text.end()) return {"(no " + heading + ")"};
    for (++at; at != text.end() && !at->starts_with("## "); ++at)
        if (at->starts_with("> ")) quoted.push_back(at->substr(2));
    return quoted;
}

int headings(const std::vector<std::string>& text) {
    return int(std::ranges::count_if(text, [](const std::string& l) { return l.starts_with("#"); }));
}

}  // namespace sway_testing
