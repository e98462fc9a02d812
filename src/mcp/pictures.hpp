// Pictures for tool results: within what agents accept (a size in bytes and
// a longest side), the files on disk left as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/picture.hpp"
#include "render/render.hpp"

namespace peekaroo::mcp {

inline constexpr std::size_t largestImageBytes = 1'000'000;
inline constexpr int largestImageSide = 2000;

struct ResultPicture {
    std::string png;  // the encoded bytes, at most largestImageBytes
    int width = 0;
    int height = 0;
    bool asOnDisk = true;  // the file's own bytes, not encoded again
};

// The file's bytes when they are within the limits; otherwise the picture
// encoded harder and, when that is not enough, shrunk until it fits.
Result<ResultPicture> pictureForResult(std::string_view pngBytes);

// Shared with the shot writer (render/render.hpp).
using peekaroo::encodePalettePNG;
using peekaroo::encodePNG;

std::string base64(std::string_view bytes);

}  // namespace peekaroo::mcp
