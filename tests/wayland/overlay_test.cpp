// The overlay's pixels, the repaint plan, the screencopy conversion and the
// pointer mapping: the parts of the Wayland mode that need no compositor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "wayland/background.hpp"
#include "wayland/capture.hpp"
#include "wayland/layout.hpp"
#include "wayland/overlay.hpp"
#include "wayland/pixels.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"

namespace {

using namespace peekaroo;
using namespace peekaroo::wayland;

using Bgrx = std::array<std::uint8_t, 4>;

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

Bgrx at(const std::vector<std::uint8_t>& buffer, int w, int x, int y) {
    std::size_t o = (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
    return {buffer[o], buffer[o + 1], buffer[o + 2], buffer[o + 3]};
}

constexpr Bgrx dimmed = {0, 82, 164, 255};
constexpr Bgrx bright = {0, 100, 200, 255};
constexpr Bgrx frame = {85, 45, 255, 255};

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
            Bgrx want = sel.contains(x, y)                 ? bright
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

// A whole screen is dimmed in runs, on two threads: every pixel, the ones
// where a run or the halves meet and the odd last one included, comes out as
// a pixel dimmed alone would, from either byte order.
TEST(OverlayPixels, AScreenDimmedInPartsIsExactToItsLastPixel) {
    const int w = 1031, h = 1021;  // over a million pixels, an odd count
    Picture picture = Picture::make(w, h);
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture.pixels[i] = std::uint8_t(i * 7 + i / 4093);
    for (const bool blueFirst : {false, true}) {
        PixelSource source = sourceOf(picture);
        source.blueFirst = blueFirst;
        std::vector<std::uint8_t> buffer(picture.size());
        paintDimmed(buffer.data(), buffer.size(), source);
        for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
            const std::uint8_t* in = picture.pixels.get() + 4 * p;
            const std::uint8_t red = blueFirst ? in[2] : in[0], blue = blueFirst ? in[0] : in[2];
            const std::uint8_t want[4] = {std::uint8_t(blue * 82 / 100),
                                          std::uint8_t(in[1] * 82 / 100),
                                          std::uint8_t(red * 82 / 100), 255};
            ASSERT_EQ(std::memcmp(buffer.data() + 4 * p, want, 4), 0)
                << "pixel " << p << (blueFirst ? ", blue first" : ", red first");
        }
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
    struct PlanCase {
        const char* what;
        Rectangle drawn, shown, selection;
        Rectangle restore, damage;
    };
    const PlanCase cases[] = {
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
    for (const PlanCase& c : cases) {
        RepaintPlan plan = planRepaint(c.drawn, c.shown, c.selection, bounds);
        EXPECT_EQ(plan.restore, c.restore) << c.what;
        EXPECT_EQ(plan.damage, c.damage) << c.what;
        EXPECT_EQ(plan.selection, c.selection.intersect(bounds)) << c.what;
    }
}

TEST(ImageFromBuffer, FormatsChannelsAndRowOrder) {
    // Two rows of one pixel: bytes 10 20 30 40, then 1 2 3 4.
    const std::uint8_t data[] = {10, 20, 30, 40, 1, 2, 3, 4};
    struct FormatCase {
        std::uint32_t format;
        std::array<std::uint8_t, 4> first;
    };
    const FormatCase cases[] = {
        {0, {30, 20, 10, 255}},
        {1, {30, 20, 10, 255}},
        {875708993, {10, 20, 30, 255}},
        {875709016, {10, 20, 30, 255}},
    };
    for (const FormatCase& c : cases) {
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
    WlScreen screen;
    screen.scale = 2;
    EXPECT_EQ(toPicture(&screen, 100.75, 50.25), (Point{200, 100}));
    screen.scale = 1;
    EXPECT_EQ(toPicture(&screen, 100.75, 50.25), (Point{100, 50}));
    EXPECT_EQ(toPicture(nullptr, 7.9, 3.2), (Point{7, 3}));

    // A fractional scale: 1920x1080 pixels stretched over 1280x720 units.
    screen.scale = 2;
    screen.shot = Picture::make(1920, 1080);
    screen.surfaceWidth = 1280;
    screen.surfaceHeight = 720;
    screen.stretched = true;
    EXPECT_EQ(toPicture(&screen, 533.5, 400.0), (Point{800, 600}));
    EXPECT_EQ(toPicture(&screen, 1278.9, 718.9), (Point{1918, 1078}));

    // The same output turned a quarter: the surface and the pointer are
    // upright, 720x1280 units over the picture's 1080x1920 upright pixels.
    screen.shotTransform = 1;
    screen.surfaceWidth = 720;
    screen.surfaceHeight = 1280;
    EXPECT_EQ(toPicture(&screen, 533.5, 400.0), (Point{800, 600}));
    EXPECT_EQ(toPicture(&screen, 718.9, 1278.9), (Point{1078, 1918}));
}

// Pixels numbered 1 to 6, stored in two rows of three.
Picture numbered() {
    Picture p = Picture::make(3, 2);
    for (int i = 0; i < 6; ++i) p.pixels[std::size_t(i) * 4] = std::uint8_t(i + 1);
    return p;
}

std::vector<std::vector<int>> numbersOf(const Picture& p) {
    std::vector<std::vector<int>> rows;
    for (int y = 0; y < p.height; ++y) {
        rows.emplace_back();
        for (int x = 0; x < p.width; ++x) rows.back().push_back(p.row(y)[4 * x]);
    }
    return rows;
}

TEST(OutputTransform, PicturesTurnUprightAndRectanglesFollowThem) {
    // The stored rows 1 2 3 / 4 5 6 as the user sees them: a quarter turn
    // (90) shows the stored picture turned clockwise, as grim shows sway's.
    const std::vector<std::vector<std::vector<int>>> expected = {
        {{1, 2, 3}, {4, 5, 6}},      // normal
        {{4, 1}, {5, 2}, {6, 3}},    // 90
        {{6, 5, 4}, {3, 2, 1}},      // 180
        {{3, 6}, {2, 5}, {1, 4}},    // 270
        {{3, 2, 1}, {6, 5, 4}},      // flipped
        {{1, 4}, {2, 5}, {3, 6}},    // flipped-90
        {{4, 5, 6}, {1, 2, 3}},      // flipped-180
        {{6, 3}, {5, 2}, {4, 1}},    // flipped-270
    };
    const Picture stored = numbered();
    for (std::uint32_t t = 0; t < 8; ++t) {
        SCOPED_TRACE("transform " + std::to_string(t));
        const Picture up = upright(stored, t);
        EXPECT_EQ(numbersOf(up), expected[t]);
        // The overlay paints a selection where the picture shows it, and
        // maps it back the same way.
        for (int y = 0; y < up.height; ++y)
            for (int x = 0; x < up.width; ++x) {
                const Rectangle one{x, y, x + 1, y + 1};
                const Rectangle at = storedRect(t, one, up.width, up.height);
                ASSERT_EQ(at.width() * at.height(), 1);
                EXPECT_EQ(stored.row(at.y0)[4 * at.x0], up.row(y)[4 * x]) << x << ", " << y;
                EXPECT_EQ(uprightRect(t, at, stored.width, stored.height), one);
            }
        const Rectangle wide{0, 1, 2, 3};
        const Rectangle inStore = storedRect(t, wide, up.width, up.height);
        EXPECT_EQ(inStore.width() * inStore.height(), 4);
        EXPECT_EQ(uprightRect(t, inStore, stored.width, stored.height), wide);
    }
}

TEST(OutputTransform, LargePicturesTurnInTiles) {
    // Sizes that are no multiple of the tile, every pixel its own number.
    Picture stored = Picture::make(131, 70);
    for (int y = 0; y < stored.height; ++y)
        for (int x = 0; x < stored.width; ++x) {
            std::uint8_t* p = stored.row(y) + 4 * x;
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
        }
    for (std::uint32_t t : {1u, 3u, 5u, 7u}) {
        const Picture up = upright(stored, t);
        ASSERT_EQ(up.width, 70);
        ASSERT_EQ(up.height, 131);
        int wrong = 0;
        for (int y = 0; y < up.height; ++y)
            for (int x = 0; x < up.width; ++x) {
                const PixelPoint s = storedPoint(t, x, y, up.width, up.height);
                if (up.row(y)[4 * x] != s.x || up.row(y)[4 * x + 1] != s.y) ++wrong;
            }
        EXPECT_EQ(wrong, 0) << "transform " << t;
    }
}

// fork copies the calling thread only: a run that splits off its clipboard
// with another thread alive would leave whatever that thread held (the
// allocator's lock, say) held for ever in the part that serves.
TEST(Background, AThreadAliveWhereTheRunSplitsIsAFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread([] { ::pause(); }).detach();
            WlApp app;
            moveToBackground(app);
        },
        "a thread is alive where the run would split off its clipboard");
}

}  // namespace
