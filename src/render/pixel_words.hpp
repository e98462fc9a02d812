// Pixels as 32-bit words: the byte shuffles and the dimming that the front
// ends run over whole screens, written so that the compiler vectorises them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace peekaroo::pixelWords {

inline std::uint32_t load(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

// B G R X <-> R G B A: swap the first and third byte, drop the fourth.
inline std::uint32_t swapRedBlue(std::uint32_t v) {
    return ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
}

// `count` pixels with red and blue swapped and the fourth byte made opaque
// (B G R X to R G B 255, or back); `src` may be `dst`.
inline void swapToOpaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        store(dst + 4 * i, swapRedBlue(load(src + 4 * i)) | 0xFF000000u);
}

// `count` pixels copied with the fourth byte made opaque; `src` may be `dst`.
inline void makeOpaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) store(dst + 4 * i, load(src + 4 * i) | 0xFF000000u);
}

// floor(v * 82 / 100) for every v <= 255, as the high half of a 16-bit
// multiply that SSE2 does eight at a time (exact over the whole range).
inline std::uint8_t dimChannel(std::uint8_t v) {
    return std::uint8_t((std::uint32_t(v) * 53740u) >> 16);
}

}  // namespace peekaroo::pixelWords
