/*
 * Hands pictures to the shared marked-picture check as per-pixel functions, and reads the lines of
 * shot.md by their prefixes.
 */
#include "markup_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sway_testing {

// The returned function holds a reference to p, so the picture must outlive it. The fourth byte of
// a pixel is ignored.
testing_support::PixelAt pixelsOf(const Picture& p) {
    return [&p](int x, int y) {
        const std::uint8_t* px = p.row(y) + std::size_t(x) * 4;
        return Rgb{px[0], px[1], px[2]};
    };
}

void expectPicture(const std::string& path, const Picture& output, Box area,
                   const std::vector<Box>& spots, const std::vector<int>& numbers, int frame,
                   bool dimmed, const std::vector<Box>& only) {
    auto png = readPNG(path);
    ASSERT_TRUE(png) << path;
    testing_support::expectMarked({path, png->width, png->height, pixelsOf(*png)},
                                  pixelsOf(output), area,
                                  {spots, numbers, frame, dimmed ? 65 : 100, {}, only});
}

std::vector<std::string> noteUnder(const std::vector<std::string>& text, const std::string& heading) {
    std::vector<std::string> quoted;
    auto at = std::ranges::find(text, heading);
    // A missing heading gives one line naming it, which a failed comparison then shows; a heading
    // without quotes gives an empty list.
    if (at == text.end()) return {"(no " + heading + ")"};
    // A "### " line does not end the section.
    for (++at; at != text.end() && !at->starts_with("## "); ++at)
        if (at->starts_with("> ")) quoted.push_back(at->substr(2));
    return quoted;
}

int headings(const std::vector<std::string>& text) {
    return int(std::ranges::count_if(text, [](const std::string& l) { return l.starts_with("#"); }));
}

}  // namespace sway_testing
