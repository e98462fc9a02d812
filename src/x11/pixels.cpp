/*
 * Converts rows of pixels between the layout a PixelFormat describes and RGBA bytes, and dims or
 * copies rows that stay in that layout. screenFormat finds the root window's masks and pixel size
 * and hands them to describeFormat, which refuses layouts the conversions cannot handle. The row
 * functions ask common() first: that layout takes a short path, while others are mostly read as a
 * number, split by channel, rescaled and written back. No state is kept between calls, and no
 * buffer length is checked, so callers must size source and destination for the whole row.
 */
#include "x11/pixels.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "render/pixel_words.hpp"

namespace peekaroo::x11 {

namespace {

// Word-at-a-time forms of the byte shuffles; the compiler vectorises these
// loops, which matters at 8 to 33 MB a frozen screen.
using pixelWords::dimChannel;
using pixelWords::load;
using pixelWords::store;

// One pixel of any format as a number, bytes in the server's order.
inline std::uint32_t readPixel(const PixelFormat& f, const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::size_t n = f.bytesPerPixel();
    // The bytes 12 34 (hex) read as 0x1234 when the most significant byte comes first, and as
    // 0x3412 otherwise.
    if (f.msbFirst)
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    else
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// The inverse of readPixel: the low byte is peeled off each time, so bits of `v` above the pixel
// size are dropped.
inline void writePixel(const PixelFormat& f, std::uint8_t* p, std::uint32_t v) {
    std::size_t n = f.bytesPerPixel();
    if (f.msbFirst)
        for (std::size_t i = n; i-- > 0; v >>= 8) p[i] = std::uint8_t(v);
    else
        for (std::size_t i = 0; i < n; ++i, v >>= 8) p[i] = std::uint8_t(v);
}

inline std::uint32_t field(const Channel& c, std::uint32_t v) {
    return (v >> c.shift) & c.max();
}

// A channel value widened or narrowed to 8 bits, rounded to nearest.
inline std::uint8_t to8(const Channel& c, std::uint32_t v) {
    if (c.bits == 8) return std::uint8_t(v);
    // Half the divisor is added to round: 16 of 31 gives (4080 + 15) / 31 = 132, and 31 gives 255.
    // Even a 16-bit channel stays within 32 bits here.
    return std::uint8_t((v * 255 + c.max() / 2) / c.max());
}

// Rounds the other way, 127 being half of 255: 132 in a 5-bit channel gives (4092 + 127) / 255 =
// 16.
inline std::uint32_t from8(const Channel& c, std::uint8_t v) {
    if (c.bits == 8) return v;
    return (std::uint32_t(v) * c.max() + 127) / 255;
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", v);
    return text;
}

// Accepts one unbroken run of bits: 0xF800 has shift 11 and 5 bits, and shifted down it equals
// max(), 31. With a gap, as in 0xF810, the shifted mask 0xF81 differs from the 63 its six bits
// would give. Zero is refused first, since its shift would be 32.
Result<Channel> channelOf(std::uint32_t mask, const char* name) {
    if (mask == 0) return fail(std::string("the ") + name + " mask is empty");
    Channel c;
    c.shift = std::countr_zero(mask);
    c.bits = std::popcount(mask);
    // The width is checked first: a channel of 32 bits has no max().
    if (c.bits > 16 || (mask >> c.shift) != c.max())
        return fail(std::string("the ") + name + " mask " + hex(mask) + " is not usable");
    return c;
}

}  // namespace

// Rounds the row up to a whole number of pads: 3 pixels of 24 bits are 72 bits, padded to 96, so
// 12 bytes. A pad below 8 counts as 8, which avoids dividing by zero.
std::size_t PixelFormat::rowBytes(int width) const {
    std::size_t bits = std::size_t(width) * std::size_t(bitsPerPixel);
    std::size_t pad = std::size_t(std::max(scanlinePad, 8));
    return (bits + pad - 1) / pad * pad / 8;
}

bool PixelFormat::common() const {
    return bitsPerPixel == 32 && !msbFirst && red.shift == 16 && red.bits == 8 &&
           green.shift == 8 && green.bits == 8 && blue.shift == 0 && blue.bits == 8;
}

Result<PixelFormat> describeFormat(std::uint32_t redMask, std::uint32_t greenMask,
                                   std::uint32_t blueMask, std::uint8_t visualClass,
                                   int bitsPerPixel, int scanlinePad, bool msbFirst) {
    // With a colour map the pixel is an index, so masks would not yield colours.
    if (visualClass != XCB_VISUAL_CLASS_TRUE_COLOR && visualClass != XCB_VISUAL_CLASS_DIRECT_COLOR)
        return fail("the screen uses a colour map (visual class " + std::to_string(visualClass) +
                    "), not true colour");
    // These sizes are whole bytes, which bytesPerPixel() and the byte loops rely on.
    if (bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32)
        return fail("the screen stores " + std::to_string(bitsPerPixel) + " bits a pixel");
    PixelFormat f;
    f.bitsPerPixel = bitsPerPixel;
    f.scanlinePad = scanlinePad;
    f.msbFirst = msbFirst;
    auto red = channelOf(redMask, "red");
    if (!red) return std::unexpected(red.error());
    auto green = channelOf(greenMask, "green");
    if (!green) return std::unexpected(green.error());
    auto blue = channelOf(blueMask, "blue");
    if (!blue) return std::unexpected(blue.error());
    f.red = *red;
    f.green = *green;
    f.blue = *blue;
    // Held in 64 bits because shifting a 32-bit value by 32 is undefined.
    std::uint64_t all = std::uint64_t(redMask) | greenMask | blueMask;
    if ((redMask & greenMask) || (redMask & blueMask) || (greenMask & blueMask) ||
        (all >> bitsPerPixel) != 0)
        return fail("the colour masks overlap or do not fit in a pixel");
    return f;
}

Result<PixelFormat> screenFormat(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    const xcb_visualtype_t* visual = nullptr;
    // The inner break leaves only one depth's visuals; the `!visual` test ends the outer loop.
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual;
         xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                visual = v.data;
                break;
            }
    if (!visual) return fail("the root window's visual is not listed by the server");
    // Bits per pixel come from the format list because they can exceed the depth: depth 24 is
    // commonly stored in 32 bits.
    const xcb_format_t* format = nullptr;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth) format = f.data;
    if (!format)
        return fail("the server lists no pixel format for depth " +
                    std::to_string(screen->root_depth));
    return describeFormat(visual->red_mask, visual->green_mask, visual->blue_mask,
                          visual->_class, format->bits_per_pixel, format->scanline_pad,
                          setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST);
}

int bandRows(int width) {
    return bandRowsOf(width <= 0 ? 0 : 4 * std::size_t(width));
}

int bandRowsOf(std::size_t rowBytes, std::size_t budget) {
    if (rowBytes == 0) return 1;
    // 1920 pixels at 4 bytes make 7680 a row, so 200000 / 7680 gives 26 rows. A row larger than
    // the budget still gets a band of its own.
    return int(std::max<std::size_t>(1, budget / rowBytes));
}

void serverToRGBA(const std::uint8_t* src, std::uint8_t* rgba, std::size_t count) {
    pixelWords::swapToOpaque(src, rgba, count);
}

void serverToDimmed(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    // Two plain loops vectorise where one with a 4-byte pattern does not;
    // the destination is one upload band, still in cache for the second.
    for (std::size_t i = 0; i < 4 * count; ++i) dst[i] = dimChannel(src[i]);
    // Clears the unused byte, which the first loop dimmed along with the colours.
    for (std::size_t i = 0; i < count; ++i) store(dst + 4 * i, load(dst + 4 * i) & 0xFFFFFFu);
}

void serverToSent(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) store(dst + 4 * i, load(src + 4 * i) & 0xFFFFFFu);
}

void toRGBA(const PixelFormat& f, const std::uint8_t* src, std::uint8_t* rgba, std::size_t count) {
    if (f.common()) return serverToRGBA(src, rgba, count);
    std::size_t step = f.bytesPerPixel();
    for (std::size_t i = 0; i < count; ++i, src += step, rgba += 4) {
        std::uint32_t v = readPixel(f, src);
        rgba[0] = to8(f.red, field(f.red, v));
        rgba[1] = to8(f.green, field(f.green, v));
        rgba[2] = to8(f.blue, field(f.blue, v));
        rgba[3] = 255;
    }
}

void toDimmed(const PixelFormat& f, const std::uint8_t* src, std::uint8_t* dst,
              std::size_t count) {
    if (f.common()) return serverToDimmed(src, dst, count);
    std::size_t step = f.bytesPerPixel();
    // Scales the channel where it stands: 31 becomes 2542 / 100 = 25, then returns to its shift.
    auto dim = [](const Channel& c, std::uint32_t v) {
        return (field(c, v) * 82 / 100) << c.shift;
    };
    for (std::size_t i = 0; i < count; ++i, src += step, dst += step) {
        std::uint32_t v = readPixel(f, src);
        writePixel(f, dst, dim(f.red, v) | dim(f.green, v) | dim(f.blue, v));
    }
}

void toSent(const PixelFormat& f, const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
    if (f.common()) return serverToSent(src, dst, count);
    // Bits outside the channels pass through here, whereas the common path clears them.
    std::memcpy(dst, src, count * f.bytesPerPixel());
}

// Returns a number, not bytes: red 255 in a 5-bit channel at shift 11 gives 0xF800. Byte order is
// applied by writePixel.
std::uint32_t pixelValue(const PixelFormat& f, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return (from8(f.red, r) << f.red.shift) | (from8(f.green, g) << f.green.shift) |
           (from8(f.blue, b) << f.blue.shift);
}

Picture pictureFromServer(const PixelFormat& f, const std::uint8_t* data, std::size_t stride,
                          Rectangle area) {
    Picture picture = Picture::make(area.width(), area.height());
    // `stride` steps over row padding: with 7680 bytes a row and 4 a pixel, an area at (10, 2)
    // starts at byte 15400. Nothing is clamped, so an area outside the data would read past it.
    for (int y = 0; y < picture.height; ++y)
        toRGBA(f, data + stride * std::size_t(area.y0 + y) + std::size_t(area.x0) * f.bytesPerPixel(),
               picture.row(y), std::size_t(picture.width));
    return picture;
}

}  // namespace peekaroo::x11

namespace peekaroo::x11 {

void fromRGBA(const PixelFormat& f, const std::uint8_t* rgba, std::uint8_t* dst,
              std::size_t count) {
    const std::size_t step = f.bytesPerPixel();
    for (std::size_t i = 0; i < count; ++i, rgba += 4, dst += step) {
        if (f.common()) {
            // Red and blue trade places; alpha is dropped without blending, on both paths.
            dst[0] = rgba[2];
            dst[1] = rgba[1];
            dst[2] = rgba[0];
            dst[3] = 0;
        } else {
            writePixel(f, dst, pixelValue(f, rgba[0], rgba[1], rgba[2]));
        }
    }
}

}  // namespace peekaroo::x11
