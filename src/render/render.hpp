// The two pictures of a shot, made from the frozen screen and the selection,
// and their PNG files.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/picture.hpp"

namespace peekaroo {

inline constexpr int longestSide = 2000;
inline constexpr std::uint8_t outlineColour[4] = {255, 45, 85, 255};

struct ShrunkPicture {
    Picture picture;
    double scale = 1;
};

struct FullPicture {
    Picture picture;
    Rectangle region;  // the selection in the full picture's pixels
};

ShrunkPicture shrink(const Picture& picture);
void outline(Picture& picture, Rectangle r, int width);
FullPicture full(const Picture& picture, Rectangle selection);
Picture crop(const Picture& picture, Rectangle selection);
Result<void> writePNG(const Picture& picture, const std::string& path);

// PNGs in memory. level: zlib's 0 to 9; filtered: PNG's adaptive row filters.
Result<std::string> encodePNG(const Picture& picture, int level, bool filtered);

// 256 colours at most: the picture's most common ones, each the mean of
// its pixels within 8 levels a channel; the rest take the nearest of them.
Result<std::string> encodePalettePNG(const Picture& picture, int level = 3);

}  // namespace peekaroo
