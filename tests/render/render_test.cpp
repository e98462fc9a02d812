#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pictures.hpp"
#include "render/render.hpp"
#include "render/scale.hpp"

using namespace peekaroo;
using namespace render_testing;

namespace {

std::string show(const Rectangle& r) {
    return "(" + std::to_string(r.x0) + "," + std::to_string(r.y0) + "," + std::to_string(r.x1) +
           "," + std::to_string(r.y1) + ")";
}

bool pixelIs(const Picture& p, int x, int y, const std::uint8_t (&rgba)[4]) {
    return std::memcmp(p.row(y) + 4 * x, rgba, 4) == 0;
}

bool pixelEquals(const Picture& p, int x, int y, const Picture& q, int qx, int qy) {
    return std::memcmp(p.row(y) + 4 * x, q.row(qy) + 4 * qx, 4) == 0;
}

}  // namespace

TEST(Rectangle, CanonicalIntersectAndGrow) {
    EXPECT_EQ(Rectangle::canonical(5, 8, 1, 2), (Rectangle{1, 2, 5, 8}));
    EXPECT_EQ(Rectangle::canonical(1, 8, 5, 2), (Rectangle{1, 2, 5, 8}));

    const Rectangle a{0, 0, 10, 10};
    EXPECT_EQ(a.intersect({5, -3, 20, 7}), (Rectangle{5, 0, 10, 7}));
    // Half-open: rectangles that only touch share nothing.
    EXPECT_EQ(a.intersect({10, 0, 20, 10}), Rectangle{});
    EXPECT_EQ(a.intersect({30, 30, 40, 40}), Rectangle{});

    EXPECT_EQ(a.grow(3), (Rectangle{-3, -3, 13, 13}));
    EXPECT_EQ((Rectangle{4, 4, 4, 9}).grow(3), (Rectangle{4, 4, 4, 9}));
    EXPECT_TRUE(a.contains(0, 9));
    EXPECT_FALSE(a.contains(10, 0));
}

// The fast path must give exactly floor(sum / count) for every block.
TEST(Shrink, MultiplyShiftDivisionIsExactForEveryBlockSum) {
    for (std::uint32_t d = 1; d <= detail::maxFastCount; ++d) {
        const std::uint32_t r = detail::fastReciprocal(d);
        for (std::uint32_t n = 0; n <= 255 * d; ++n)
            ASSERT_EQ(detail::fastDivide(n, r), n / d) << n << " / " << d;
    }
}

TEST(Shrink, SizesScaleAndExactAverages) {
    struct Case {
        int w, h, wantW, wantH;
        double scale;
    };
    const Case cases[] = {
        {1920, 1080, 1920, 1080, 1.0},
        {2000, 2000, 2000, 2000, 1.0},
        {3840, 2160, 2000, 1125, 2000.0 / 3840},
        {2560, 1440, 2000, 1125, 2000.0 / 2560},
        {5120, 1440, 2000, 563, 2000.0 / 5120},
        {4001, 7, 2000, 3, 2000.0 / 4001},
        {2500, 1300, 2000, 1040, 0.8},
        {7680, 100, 2000, 26, 2000.0 / 7680},
        {1, 3000, 1, 2000, 2000.0 / 3000},
        // Blocks of 20 x 20 pixels: too big for 16-bit sums.
        {40000, 300, 2000, 15, 0.05},
        // Rounds to no rows at all; one row is kept.
        {70001, 5, 2000, 1, 2000.0 / 70001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // Random alpha: a copy keeps it, an average ignores it.
        const Picture source = noise(c.w, c.h, std::uint32_t(c.w + c.h), true);
        const ShrunkPicture shrunk = shrink(source);
        EXPECT_EQ(shrunk.picture.width, c.wantW);
        EXPECT_EQ(shrunk.picture.height, c.wantH);
        EXPECT_DOUBLE_EQ(shrunk.scale, c.scale);
        EXPECT_TRUE(samePixels(shrunk.picture, referenceShrink(source)));
    }
}

// Every pixel of a full picture made from a one-colour screen is either the
// colour (in the region), the frame, or the dimmed colour.
TEST(Full, SizeRegionDimmingAndFrame) {
    struct Case {
        int w, h;
        Rectangle selection;
        int wantW, wantH;
        Rectangle region;
        std::uint8_t colour[4], dimmed[4];
    };
    const Case cases[] = {
        {1920,
         1080,
         {100, 200, 600, 500},
         1920,
         1080,
         {100, 200, 600, 500},
         {255, 128, 100, 255},
         {165, 83, 65, 255}},
        {3840,
         2160,
         {100, 100, 200, 150},
         2000,
         1125,
         {52, 52, 104, 78},
         {1, 2, 3, 255},
         {0, 1, 1, 255}},
        {5120,
         1440,
         {5000, 1400, 5120, 1440},
         2000,
         563,
         {1953, 546, 2000, 563},
         {255, 128, 100, 255},
         {165, 83, 65, 255}},
        // Touching the left edge: no frame there.
        {1920,
         1080,
         {0, 100, 300, 400},
         1920,
         1080,
         {0, 100, 300, 400},
         {255, 128, 100, 255},
         {165, 83, 65, 255}},
        // The whole screen: nothing dimmed, the frame cut away entirely.
        {2560,
         1440,
         {0, 0, 2560, 1440},
         2000,
         1125,
         {0, 0, 2000, 1125},
         {200, 10, 0, 255},
         {130, 6, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + show(c.selection));
        const Picture screen = filled(c.w, c.h, c.colour[0], c.colour[1], c.colour[2]);
        const FullPicture result = full(screen, c.selection);
        ASSERT_EQ(result.picture.width, c.wantW);
        ASSERT_EQ(result.picture.height, c.wantH);
        EXPECT_EQ(result.region, c.region) << show(result.region);
        const Rectangle frame = c.region.grow(4);
        int wrong = 0;
        for (int y = 0; y < c.wantH; ++y)
            for (int x = 0; x < c.wantW; ++x) {
                const auto& want = c.region.contains(x, y) ? c.colour
                                   : frame.contains(x, y)  ? outlineColour
                                                           : c.dimmed;
                if (!pixelIs(result.picture, x, y, want) && wrong++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// The dimming happens inside the copy or shrink; the result must be what
// shrinking, then dimming, then framing gives.
TEST(Full, EqualsShrinkThenDimThenOutline) {
    struct Case {
        int w, h;
        Rectangle selection;
    };
    const Case cases[] = {
        {1920, 1080, {700, 300, 1300, 900}},
        {1920, 1080, {0, 0, 1920, 1080}},
        {3840, 2160, {1000, 600, 2000, 1200}},
        {3840, 2160, {0, 2000, 3840, 2160}},
        {2500, 1300, {1, 1, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + show(c.selection));
        const Picture screen = noise(c.w, c.h, 7);
        const FullPicture result = full(screen, c.selection);
        Picture expected = referenceShrink(screen);
        referenceDim(expected, result.region);
        outline(expected, result.region, 4);
        EXPECT_TRUE(samePixels(result.picture, expected));
    }
    const Picture screen = noise(640, 480, 3);
    const Picture before = screen.clone();
    (void)full(screen, {10, 10, 20, 20});
    (void)crop(screen, {10, 10, 20, 20});
    EXPECT_TRUE(samePixels(screen, before)) << "the screen picture was changed";
}

// Crops small enough to stay sharp: the selection and margin are the
// screen's own pixels, undimmed, with a 3-pixel frame round the selection.
TEST(Crop, MarginFrameAndEdges) {
    struct Case {
        Rectangle selection;
        int wantW, wantH;
        int areaX, areaY;  // where the crop starts on the screen
        Rectangle inCrop;  // the selection in the crop's pixels
    };
    const Case cases[] = {
        {{500, 500, 510, 510}, 90, 90, 460, 460, {40, 40, 50, 50}},
        {{400, 200, 1400, 700}, 1300, 800, 250, 50, {150, 150, 1150, 650}},
        // At the left edge the margin on that side is cut to nothing.
        {{0, 100, 50, 200}, 90, 180, 0, 60, {0, 40, 50, 140}},
        {{0, 0, 1920, 1080}, 1920, 1080, 0, 0, {0, 0, 1920, 1080}},
    };
    const Picture screen = noise(1920, 1080, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.selection));
        const Picture result = crop(screen, c.selection);
        ASSERT_EQ(result.width, c.wantW);
        ASSERT_EQ(result.height, c.wantH);
        const Rectangle frame = c.inCrop.grow(3);
        int wrong = 0;
        for (int y = 0; y < c.wantH; ++y)
            for (int x = 0; x < c.wantW; ++x) {
                const bool framed = frame.contains(x, y) && !c.inCrop.contains(x, y);
                const bool ok = framed
                                    ? pixelIs(result, x, y, outlineColour)
                                    : pixelEquals(result, x, y, screen, x + c.areaX, y + c.areaY);
                if (!ok && wrong++ < 5) ADD_FAILURE() << "pixel " << x << "," << y;
            }
        EXPECT_EQ(wrong, 0);
    }
    // The 10 x 10 case: the frame is exactly (37, 37, 53, 53) less the selection.
    const Picture small = crop(screen, {500, 500, 510, 510});
    EXPECT_TRUE(pixelIs(small, 37, 37, outlineColour));
    EXPECT_TRUE(pixelIs(small, 52, 52, outlineColour));
    EXPECT_FALSE(pixelIs(small, 36, 40, outlineColour));
    EXPECT_FALSE(pixelIs(small, 53, 45, outlineColour));
}

TEST(Crop, AreaLongerThanTheLimitIsShrunkAndFramedOnTheScaledSelection) {
    const Picture screen = noise(3840, 2160, 5);
    const Rectangle selection{400, 900, 3400, 1100};
    // Margin 450: the area is cut at both sides to (0, 450, 3840, 1550).
    const Picture result = crop(screen, selection);
    ASSERT_EQ(result.width, 2000);
    ASSERT_EQ(result.height, 573);
    Picture expected = referenceShrink(cut(screen, {0, 450, 3840, 1550}));
    outline(expected, {208, 234, 1771, 339}, 3);
    EXPECT_TRUE(samePixels(result, expected));
}

TEST(Outline, DrawsOutsideTheRectangleAndClipsAtTheBorder) {
    Picture p = filled(20, 10, 0, 0, 0);
    outline(p, {0, 2, 5, 6}, 2);
    const Rectangle frame{0, 0, 7, 8};
    const std::uint8_t black[4] = {0, 0, 0, 255};
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool framed = frame.contains(x, y) && !Rectangle{0, 2, 5, 6}.contains(x, y);
            EXPECT_TRUE(pixelIs(p, x, y, framed ? outlineColour : black)) << x << "," << y;
        }
    // A rectangle wholly outside draws nothing.
    Picture q = filled(4, 4, 0, 0, 0);
    outline(q, {10, 10, 12, 12}, 3);
    EXPECT_TRUE(samePixels(q, filled(4, 4, 0, 0, 0)));
}
