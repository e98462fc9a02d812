// Pixel conversions between the server's image layout and RGBA pictures, the
// overlay's dimming, and the banding of uploads. No X connection needed here.
//
// The server's layout is described by a PixelFormat, read from the setup: the
// root visual's colour masks, the bits per pixel of the root depth, the image
// byte order and the scanline pad. The common case (32 bits a pixel, blue,
// green, red and an unused byte, least significant byte first) has fast
// paths; 16-bit, 24-bit packed, 30-bit and other channel orders go through a
// per-pixel path.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "core/picture.hpp"

namespace peekaroo::x11 {

struct Channel {
    int shift = 0;  // of the lowest bit
    int bits = 0;   // 1 to 16
    std::uint32_t max() const { return (std::uint32_t(1) << bits) - 1; }
    bool operator==(const Channel&) const = default;
};

struct PixelFormat {
    int bitsPerPixel = 32;  // 16, 24 or 32
    bool msbFirst = false;  // image byte order
    int scanlinePad = 32;   // bits each row is padded to
    Channel red{16, 8}, green{8, 8}, blue{0, 8};

    std::size_t bytesPerPixel() const { return std::size_t(bitsPerPixel) / 8; }
    // Bytes of one ZPixmap row `width` pixels wide, padding included.
    std::size_t rowBytes(int width) const;
    // 32 bits, 8-8-8 at 16/8/0, least significant byte first.
    bool common() const;
    bool operator==(const PixelFormat&) const = default;
};

// From the masks of a visual and the depth's pixmap format; the masks must be
// contiguous, the visual true colour or direct colour.
Result<PixelFormat> describeFormat(std::uint32_t redMask, std::uint32_t greenMask,
                                   std::uint32_t blueMask, std::uint8_t visualClass,
                                   int bitsPerPixel, int scanlinePad, bool msbFirst);

// The format of the screen's root window, or why shots cannot be taken there.
Result<PixelFormat> screenFormat(const xcb_setup_t* setup, const xcb_screen_t* screen);

// Pixel bytes per PutImage: keeps each request inside the core protocol's
// 16-bit length without BIG-REQUESTS.
inline constexpr int bandBytes = 200000;

// Pixel bytes per GetImage while freezing the screen: small enough that each
// reply reuses warm heap memory, large enough that the requests stay few.
inline constexpr std::size_t captureBandBytes = 1 << 18;

// Rows per PutImage for a picture `width` pixels wide at 4 bytes a pixel;
// never below 1.
int bandRows(int width);
// The same for rows of `rowBytes` bytes, `budget` bytes a band.
int bandRowsOf(std::size_t rowBytes, std::size_t budget = bandBytes);

// The common layout's fast paths, `count` pixels each.
void serverToRGBA(const std::uint8_t* src, std::uint8_t* rgba, std::size_t count);
void serverToDimmed(const std::uint8_t* src, std::uint8_t* dst, std::size_t count);
void serverToSent(const std::uint8_t* src, std::uint8_t* dst, std::size_t count);

// Any format: `count` pixels of one row.
void toRGBA(const PixelFormat& f, const std::uint8_t* src, std::uint8_t* rgba, std::size_t count);
// Dimmed at the channel's own precision (floor(v * 82 / 100) of its value),
// bits outside the channels cleared.
void toDimmed(const PixelFormat& f, const std::uint8_t* src, std::uint8_t* dst,
              std::size_t count);
void toSent(const PixelFormat& f, const std::uint8_t* src, std::uint8_t* dst, std::size_t count);

// RGBA pixels in the server's layout, `count` pixels of one row.
void fromRGBA(const PixelFormat& f, const std::uint8_t* rgba, std::uint8_t* dst, std::size_t count);

// The server's pixel value for an 8-bit colour (for the outline's GC).
std::uint32_t pixelValue(const PixelFormat& f, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Server-layout rows of `stride` bytes from `data`: the RGBA picture of the
// part `area` (which lies inside them), with bounds (0, 0, width, height).
Picture pictureFromServer(const PixelFormat& f, const std::uint8_t* data, std::size_t stride,
                          Rectangle area);

}  // namespace peekaroo::x11
