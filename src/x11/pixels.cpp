#include "x11/pixels.hpp"

#include <algorithm>
#include <cstring>

namespace peekaroo::x11 {

namespace {

// Word-at-a-time forms of the byte shuffles; the compiler vectorises these
// loops, which matters at 8 to 33 MB a frozen screen.
inline std::uint32_t load(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

// B G R X <-> R G B A swap the first and third byte.
inline std::uint32_t swapRedBlue(std::uint32_t v) {
    return ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
}

// floor(v * 82 / 100) for v <= 255 as the high half of a 16-bit multiply,
// which SSE2 does eight at a time: exact over the whole range (checked by
// the tests).
inline std::uint8_t dimChannel(std::uint8_t v) {
    return std::uint8_t((std::uint32_t(std::uint16_t(v)) * 53740u) >> 16);
}

}  // namespace

int bandRows(int width) {
    if (width <= 0) return 1;
    return std::max(1, bandBytes / (4 * width));
}

void serverToRGBA(const std::uint8_t* src, std::uint8_t* rgba, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        store(rgba + 4 * i, swapRedBlue(load(src + 4 * i)) | 0xFF000000u);
}

void serverToDimmed(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    // Two plain loops vectorise where one with a 4-byte pattern does not;
    // the destination is one upload band, still in cache for the second.
    for (std::size_t i = 0; i < 4 * count; ++i) dst[i] = dimChannel(src[i]);
    for (std::size_t i = 0; i < count; ++i) store(dst + 4 * i, load(dst + 4 * i) & 0xFFFFFFu);
}

void serverToSent(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) store(dst + 4 * i, load(src + 4 * i) & 0xFFFFFFu);
}

Picture pictureFromServer(const std::uint8_t* data, std::size_t stride, Rectangle area) {
    Picture picture = Picture::make(area.width(), area.height());
    for (int y = 0; y < picture.height; ++y)
        serverToRGBA(data + stride * std::size_t(area.y0 + y) + std::size_t(area.x0) * 4,
                     picture.row(y), std::size_t(picture.width));
    return picture;
}

}  // namespace peekaroo::x11
