// Reading a PNG file that came from elsewhere (the desktop portal's
// screenshot) into RGBA pictures, within limits that keep a damaged or
// hostile file from costing more than a desktop-sized picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/error.hpp"
#include "render/render.hpp"

struct spng_ctx;

namespace peekaroo {

// No desktop is larger than this: a file that claims more is refused.
inline constexpr std::uint32_t largestPictureSide = 32768;

// A PNG in memory, its header read and checked, ready to decode whole or row
// by row. The bytes must outlive the reader. Errors carry the decoder's
// reason alone; the caller says whose file it was.
class PngReader {
public:
    Result<void> open(std::span<const std::uint8_t> bytes);

    Rectangle rect() const { return {0, 0, width_, height_}; }
    bool interlaced() const { return interlaced_; }

    // Colours come premultiplied by alpha, as a Picture holds them.
    Result<Picture> whole();
    // Hands every row, top to bottom, to `take(y, pixels)`; not for an
    // interlaced file, whose rows come in passes.
    Result<void> rows(const std::function<void(int, const std::uint8_t*)>& take);

private:
    struct ContextDeleter {
        void operator()(spng_ctx* ctx) const noexcept;
    };
    std::unique_ptr<spng_ctx, ContextDeleter> ctx_;
    int width_ = 0, height_ = 0;
    bool interlaced_ = false;
    bool alpha_ = false;
};

}  // namespace peekaroo
