// The two pictures of a shot, made from the frozen screen and the selection,
// and their PNG files.
#pragma once

#include <cstddef>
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

// Agents take a picture of at most 5 MB as base64.
inline constexpr std::size_t largestFileBytes = 3'750'000;

struct WrittenPNG {
    bool palette = false;  // the exact file would have been over the limit
};

// The exact PNG when it is at most `limit` bytes; otherwise the picture in
// its 256 most common colours (which may still be over it).
Result<WrittenPNG> writePNG(const Picture& picture, const std::string& path, std::size_t limit);

// PNGs in memory. level: zlib's 0 to 9; filtered: PNG's adaptive row filters.
Result<std::string> encodePNG(const Picture& picture, int level, bool filtered);

// 256 colours at most: the picture's most common ones, each the mean of
// its pixels within 8 levels a channel; the rest take the nearest of them.
Result<std::string> encodePalettePNG(const Picture& picture, int level = 3);

}  // namespace peekaroo
