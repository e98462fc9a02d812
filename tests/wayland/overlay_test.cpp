// The overlay's pixels, the repaint plan, the screencopy conversion and the
// pointer mapping: the parts of the Wayland mode that need no compositor.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "wayland/pixels.hpp"
#include "wayland/state.hpp"

namespace {

using namespace peekaroo;
using namespace peekaroo::wayland;

using bgrx = std::array<std::uint8_t, 4>;

Picture filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Picture p = Picture::make(w, h);
    for (std::size_t i = 0; i < p.size(); i += 4) {
        p.pixels[i] = r;
        p.pixels[i + 1] = g;
        p.pixels[i + 2] = b;
        p.pixels[i + 3] = 7;  // never shown: the overlay is opaque
    }
    return p;
}

bgrx at(const std::vector<std::uint8_t>& buffer, int w, int x, int y) {
    std::size_t o = (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
    return {buffer[o], buffer[o + 1], buffer[o + 2], buffer[o + 3]};
}

constexpr bgrx dimmed = {0, 82, 164, 255};
constexpr bgrx bright = {0, 100, 200, 255};
constexpr bgrx frame = {85, 45, 255, 255};

TEST(OverlayPixels, DimBrightAndFrameAroundASelection) {
    const int w = 40, h = 30;
    Picture picture = filled(w, h, 200, 100, 0);
    std::vector<std::uint8_t> buffer(std::size_t(w) * h * 4);
    paintDimmed(buffer.data(), buffer.size(), picture);
    EXPECT_EQ(at(buffer, w, 0, 0), dimmed);
    EXPECT_EQ(at(buffer, w, w - 1, h - 1), dimmed);

    const Rectangle sel{10, 10, 20, 20};
    paintBright(buffer.data(), buffer.size(), picture, sel);
    paintFrame(buffer.data(), buffer.size(), w, h, sel, outlineThickness);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bgrx want = sel.contains(x, y)                 ? bright
                        : Rectangle{7, 7, 23, 23}.contains(x, y) ? frame
                                                                 : dimmed;
            ASSERT_EQ(at(buffer, w, x, y), want) << x << "," << y;
        }
    }

    // Restoring the old selection with its frame leaves only dimmed pixels.
    repaintDimmed(buffer.data(), buffer.size(), picture, sel.grow(outlineThickness));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(at(buffer, w, x, y), dimmed) << x << "," << y;
}

TEST(OverlayPixels, DimmingIsExactForEveryValue) {
    Picture picture = Picture::make(256, 1);
    for (int v = 0; v < 256; ++v) {
        picture.pixels[4 * v] = std::uint8_t(v);
        picture.pixels[4 * v + 1] = std::uint8_t(255 - v);
        picture.pixels[4 * v + 2] = std::uint8_t(v);
    }
    std::vector<std::uint8_t> buffer(256 * 4);
    paintDimmed(buffer.data(), buffer.size(), picture);
    for (int v = 0; v < 256; ++v) {
        ASSERT_EQ(buffer[4 * v + 2], v * 82 / 100);
        ASSERT_EQ(buffer[4 * v + 1], (255 - v) * 82 / 100);
        ASSERT_EQ(buffer[4 * v + 3], 255);
    }
}

TEST(OverlayPixels, FrameAtTheEdgeIsCutAndNothingWritesPastTheBuffer) {
    const int w = 16, h = 12;
    Picture picture = filled(w, h, 200, 100, 0);
    // One pixel short: the last pixel of the buffer has no room.
    std::vector<std::uint8_t> buffer(std::size_t(w) * h * 4 - 4, 0);
    const Rectangle sel{0, 0, w, 5};
    paintBright(buffer.data(), buffer.size(), picture, Rectangle{0, 0, w, h});
    paintFrame(buffer.data(), buffer.size(), w, h, sel, outlineThickness);
    EXPECT_EQ(at(buffer, w, 0, 5), frame);
    EXPECT_EQ(at(buffer, w, w - 1, 7), frame);
    EXPECT_EQ(at(buffer, w, 0, 8), bright);
    repaintDimmed(buffer.data(), buffer.size(), picture, Rectangle{-5, -5, w + 5, h + 5});
    EXPECT_EQ(at(buffer, w, w - 2, h - 1), dimmed);
}

TEST(RepaintPlan, CoversWhatEitherBufferPutOnScreen) {
    const Rectangle bounds{0, 0, 100, 80};
    struct planCase {
        const char* what;
        Rectangle drawn, shown, selection;
        Rectangle restore, damage;
    };
    const planCase cases[] = {
        {"first paint: the whole buffer", {}, {}, {}, {}, bounds},
        {"a new selection: itself and its frame", {}, {}, {10, 10, 20, 20}, {}, {7, 7, 23, 23}},
        // The other buffer showed a larger selection a motion ago; this one
        // holds an older, smaller one. The screen must lose the larger one.
        {"shrinking after the other buffer grew",
         {10, 10, 20, 20},
         {10, 10, 60, 50},
         {10, 10, 15, 15},
         {7, 7, 23, 23},
         {7, 7, 63, 53}},
        {"at the edge: cut to the buffer", {}, {}, {90, 70, 120, 90}, {}, {87, 67, 100, 80}},
        {"an empty selection restores the old one",
         {30, 30, 40, 40},
         {30, 30, 40, 40},
         {50, 50, 50, 60},
         {27, 27, 43, 43},
         {27, 27, 43, 43}},
    };
    for (const planCase& c : cases) {
        repaintPlan plan = planRepaint(c.drawn, c.shown, c.selection, bounds);
        EXPECT_EQ(plan.restore, c.restore) << c.what;
        EXPECT_EQ(plan.damage, c.damage) << c.what;
        EXPECT_EQ(plan.selection, c.selection.intersect(bounds)) << c.what;
    }
}

TEST(ImageFromBuffer, FormatsChannelsAndRowOrder) {
    // Two rows of one pixel: bytes 10 20 30 40, then 1 2 3 4.
    const std::uint8_t data[] = {10, 20, 30, 40, 1, 2, 3, 4};
    struct formatCase {
        std::uint32_t format;
        std::array<std::uint8_t, 4> first;
    };
    const formatCase cases[] = {
        {0, {30, 20, 10, 255}},
        {1, {30, 20, 10, 255}},
        {875708993, {10, 20, 30, 255}},
        {875709016, {10, 20, 30, 255}},
    };
    for (const formatCase& c : cases) {
        auto picture = imageFromBuffer(data, sizeof data, 1, 2, 4, c.format, false);
        ASSERT_TRUE(picture) << c.format;
        EXPECT_EQ(std::vector<std::uint8_t>(picture->row(0), picture->row(0) + 4),
                  std::vector<std::uint8_t>(c.first.begin(), c.first.end()))
            << c.format;
        auto inverted = imageFromBuffer(data, sizeof data, 1, 2, 4, c.format, true);
        EXPECT_EQ(std::vector<std::uint8_t>(inverted->row(1), inverted->row(1) + 4),
                  std::vector<std::uint8_t>(c.first.begin(), c.first.end()))
            << "y_invert puts the first row at the bottom";
    }
    EXPECT_FALSE(imageFromBuffer(data, sizeof data, 1, 2, 4, 0x30335258, false))
        << "XRGB2101010 is not known";
}

TEST(ImageFromBuffer, PixelsBeyondTheBufferStayBlack) {
    // A stride that runs past the end: the second row has no bytes.
    const std::uint8_t data[] = {10, 20, 30, 40, 50, 60, 70, 80};
    auto picture = imageFromBuffer(data, sizeof data, 2, 2, 16, 1, false);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->row(0)[4], 70);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(picture->row(1)[i], 0);
}

TEST(PointerMapping, SurfaceUnitsToPicturePixels) {
    wlScreen screen;
    screen.scale = 2;
    EXPECT_EQ(toPicture(&screen, 100.75, 50.25), (point{200, 100}));
    screen.scale = 1;
    EXPECT_EQ(toPicture(&screen, 100.75, 50.25), (point{100, 50}));
    EXPECT_EQ(toPicture(nullptr, 7.9, 3.2), (point{7, 3}));

    // A fractional scale: 1920x1080 pixels stretched over 1280x720 units.
    screen.scale = 2;
    screen.shot = Picture::make(1920, 1080);
    screen.surfaceWidth = 1280;
    screen.surfaceHeight = 720;
    screen.stretched = true;
    EXPECT_EQ(toPicture(&screen, 533.5, 400.0), (point{800, 600}));
    EXPECT_EQ(toPicture(&screen, 1279.99, 719.99), (point{1919, 1079}));
}

}  // namespace
