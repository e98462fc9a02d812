// Pixel conversions between the server's image layout and RGBA pictures, the
// overlay's dimming, and the banding of uploads. No X connection needed here.
//
// Server layout: ZPixmap, 4 bytes a pixel in the order blue, green, red and
// an unused byte (sent as 0), rows packed without gaps: a 24- or 32-bit
// true-colour root on a least-significant-byte-first server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/render.hpp"

namespace peekaroo::x11 {

// Pixel bytes per PutImage: keeps each request inside the core protocol's
// 16-bit length without BIG-REQUESTS.
inline constexpr int bandBytes = 200000;

// Rows per PutImage for a picture `width` pixels wide; never below 1.
int bandRows(int width);

// Each colour of the overlay's dimmed screen: floor(v * 82 / 100).
constexpr std::uint8_t dimValue(std::uint8_t v) {
    return std::uint8_t(v * 82 / 100);
}

// Server bytes to RGBA (alpha 255), `count` pixels.
void serverToRGBA(const std::uint8_t* src, std::uint8_t* rgba, std::size_t count);

// Server bytes to dimmed server bytes (unused byte 0), `count` pixels.
void serverToDimmed(const std::uint8_t* src, std::uint8_t* dst, std::size_t count);

// Server bytes as they are sent back (unused byte 0), `count` pixels.
void serverToSent(const std::uint8_t* src, std::uint8_t* dst, std::size_t count);

// Server-layout rows of `stride` bytes from `data`: the RGBA picture of the
// part `area` (which lies inside them), with bounds (0, 0, width, height).
Picture pictureFromServer(const std::uint8_t* data, std::size_t stride, Rectangle area);

}  // namespace peekaroo::x11
