// Shots read back for recent_shots, and pictures made to fit a result.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/pictures.hpp"
#include "mcp/recent.hpp"
#include "ocr/ocr.hpp"
#include "render/png.hpp"
#include "store/store.hpp"
#include "store/writer.hpp"

namespace {

using namespace peekaroo;
using namespace peekaroo::mcp;

// Feeds the real writer's output to the reader, so a change to the wording on one side alone fails
// here.
TEST(Summary, ReadsTheLinesTheShotWriterWrites) {
    std::string text =
        withLineFeeds(shotText("/s/2027-01-05-101500", std::chrono::system_clock::now(), "firefox",
                               "Bug 42 - Mozilla", {10, 20, 310, 60}, 2000, 1125, ""));
    // The reader adds its text in a fence longer than any backtick run in it.
    text += textSection("make: *** [all] Error 2\nuse ``` here", closeUpTextHeading);
    ShotSummary s = summarize(text);
    EXPECT_EQ(s.app, "firefox");
    EXPECT_EQ(s.window, "Bug 42 - Mozilla");
    // The rectangle is given by its edges and written as a size: 310 - 10 is w 300 and 60 - 20 is
    // h 40.
    EXPECT_EQ(s.region, "x 10, y 20, w 300, h 40 of 2000x1125");
    // The time is now, so only its length is checked: ten characters of date, a space and eight of
    // time.
    EXPECT_EQ(s.when.size(), 19u);
    EXPECT_EQ(s.text, "make: *** [all] Error 2\nuse ``` here");
    EXPECT_TRUE(s.spots.empty());
}

// Handwritten text in which lines of the same kind appear at several levels. The "Region in
// crop-1.png" line must not replace the one for full.png, and gimp belongs to spot 1, so the
// shot's own app stays empty.
TEST(Summary, ReadsEachSpotsNoteAndText) {
    std::string text =
        "# Peekaroo\n\n- When: 2027-01-05 10:15:00\n"
        "- Region in full.png (pixels): x 0, y 0, w 9, h 9 of 100x100\n\n"
        "The user marked 2 spots, numbered in the pictures.\n\n"
        "## Spot 1\n- Close-up: /s/crop-1.png\n"
        "- Region in full.png (pixels): x 1, y 2, w 3, h 4 of 100x100\n"
        "- Region in crop-1.png (pixels): x 5, y 6, w 3, h 4 of 50x50\n"
        "- App: gimp\n- Note, as the user typed it:\n> this should\n> read Save\n"
        "\nText in spot 1:\n```\nSve\n```\n"
        "\n## Spot 2\n- Close-up: /s/crop-2.png\n- Note: none\n";
    ShotSummary s = summarize(text);
    // ASSERT, because the lines below index both spots.
    ASSERT_EQ(s.spots.size(), 2u);
    EXPECT_EQ(s.spots[0].number, 1);
    EXPECT_EQ(s.spots[0].region, "x 1, y 2, w 3, h 4 of 100x100");
    EXPECT_EQ(s.spots[0].app, "gimp");
    // The "> " marks are taken off and the quoted lines joined with a line feed, while "Note:
    // none" in spot 2 becomes an empty note.
    EXPECT_EQ(s.spots[0].note, "this should\nread Save");
    EXPECT_EQ(s.spots[0].text, "Sve");
    EXPECT_EQ(s.spots[1].note, "");
    EXPECT_EQ(s.app, "");
    EXPECT_EQ(s.region, "x 0, y 0, w 9, h 9 of 100x100");
}

// The time decides first, then the number after it, compared as a number: -10 is newer than -2,
// though plain text order would put "-10" before "-2". A name without a number is the first shot
// of its second and so the oldest of them.
TEST(Shelf, NewestFirstCountsTheSecondsShotsInOrder) {
    std::vector<std::string> names = {"2027-01-05-101500", "2027-01-05-101500-10",
                                      "2027-01-04-235959", "2027-01-05-101500-2",
                                      "2027-01-05-101501"};
    sortNewestFirst(names);
    EXPECT_EQ(names, (std::vector<std::string>{"2027-01-05-101501", "2027-01-05-101500-10",
                                               "2027-01-05-101500-2", "2027-01-05-101500",
                                               "2027-01-04-235959"}));
}

// Opaque random pixels, four bytes each, that PNG can hardly compress. The fixed seed makes the
// same picture on every run, so sizes and results can be compared between runs.
Picture noise(int width, int height) {
    Picture p = Picture::make(width, height);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint32_t v = random();
            std::uint8_t* px = p.row(y) + 4 * x;
            px[0] = std::uint8_t(v), px[1] = std::uint8_t(v >> 8), px[2] = std::uint8_t(v >> 16);
            px[3] = 255;
        }
    return p;
}

TEST(ResultPictures, WithinTheLimitsTheFileGoesAsItIs) {
    Picture small = noise(64, 32);
    auto bytes = encodePNG(small, 1, false);
    ASSERT_TRUE(bytes);
    auto result = pictureForResult(*bytes);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->asOnDisk);
    // Byte for byte the same, so a file within the limits is not encoded again.
    EXPECT_EQ(result->png, *bytes);
}

TEST(ResultPictures, NoiseOfAFourKScreenIsShrunkUntilItFits) {
    // The worst a screen can be: nothing to compress, and over 2000 pixels.
    auto bytes = encodePNG(noise(3840, 2160), 1, false);
    ASSERT_TRUE(bytes);
    auto started = std::chrono::steady_clock::now();
    auto result = pictureForResult(*bytes);
    // Covers pictureForResult alone, and is printed at the end but not checked, so a slow machine
    // does not fail the test.
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->asOnDisk);
    EXPECT_LE(result->png.size(), largestImageBytes);
    EXPECT_LE(std::max(result->width, result->height), largestImageSide);
    // Not much smaller than it must be.
    EXPECT_GT(result->png.size(), largestImageBytes / 2);
    PngReader reader;
    // A view and not a copy: result must stay alive and unchanged while the reader uses it.
    std::span<const std::uint8_t> encoded(reinterpret_cast<const std::uint8_t*>(result->png.data()),
                                          result->png.size());
    ASSERT_TRUE(reader.open(encoded));
    // The size reported beside the picture must be the one in the PNG itself.
    EXPECT_EQ(reader.rect(), (Rectangle{0, 0, result->width, result->height}));
    std::printf("noise 3840x2160: %zu bytes on disk -> %dx%d, %zu bytes in %lld ms\n",
                bytes->size(), result->width, result->height, result->png.size(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

TEST(ResultPictures, TextOnGrainKeepsItsSizeAndItsExactColours) {
    // A light, grainy background (a photo behind a translucent terminal) with
    // black strokes of text: too large as written, yet every stroke must stay
    // where it is, so fewer colours rather than fewer pixels.
    Picture screen = Picture::make(1600, 900);
    std::mt19937 random(11);
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
            std::uint8_t* px = screen.row(y) + 4 * x;
            const bool stroke = (y % 20) < 12 && (x % 9) < 2;
            // The background takes values from 224 to 236 for each channel separately, so up to 13
            // x 13 x 13 = 2197 colours occur. Strokes are pure black, two pixels wide in every
            // nine and twelve rows high in every twenty.
            for (int c = 0; c < 3; ++c) px[c] = stroke ? 0 : std::uint8_t(224 + int(random() % 13));
            px[3] = 255;
        }
    auto bytes = encodePNG(screen, 1, false);
    ASSERT_TRUE(bytes);
    // Guards the test itself: a file within the limit would be handed back as it is, and the
    // checks below would pass without showing anything.
    ASSERT_GT(bytes->size(), largestImageBytes);
    auto result = pictureForResult(*bytes);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_LE(result->png.size(), largestImageBytes);
    EXPECT_EQ(result->width, 1600);
    EXPECT_EQ(result->height, 900);
    PngReader reader;
    std::span<const std::uint8_t> encoded(reinterpret_cast<const std::uint8_t*>(result->png.data()),
                                          result->png.size());
    ASSERT_TRUE(reader.open(encoded));
    auto decoded = reader.whole();
    ASSERT_TRUE(decoded);
    // Samples the picture to save time. Steps of 7 and 5 share no factor with the pattern's
    // periods of 20 and 9, so the samples still fall on every row and column of the pattern.
    for (int y = 0; y < 900; y += 7)
        for (int x = 0; x < 1600; x += 5) {
            // Must stay the same formula as in the drawing loop above, or the samples are judged
            // against the wrong pattern.
            const bool stroke = (y % 20) < 12 && (x % 9) < 2;
            const std::uint8_t* px = decoded->row(y) + 4 * x;
            // The OR is 0 only when all three channels are, so strokes must stay exactly black.
            // The background may move a little, from 224 down to 200 at the lowest, which leaves
            // room for fewer colours but not for a stroke that has blurred or shifted.
            if (stroke)
                ASSERT_EQ(px[0] | px[1] | px[2], 0) << x << "," << y;
            else
                ASSERT_GE(std::min({px[0], px[1], px[2]}), 200) << x << "," << y;
        }
}

}  // namespace
