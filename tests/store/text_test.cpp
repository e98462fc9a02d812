// The text of the close-up: the section's form, and saveShot's reading when
// it is off, when the engine's language data is missing and when the
// selection holds no text. Text actually found is shown end to end on X11.
#include <gtest/gtest.h>

#include <string>

#include "ocr/ocr.hpp"
#include "store/store.hpp"
#include "shoot.hpp"
#include "store/writer.hpp"
#include "support.hpp"
#include "world.hpp"

namespace store_testing {
namespace {

using peekaroo::Picture;
using peekaroo::Rectangle;
using testing_support::readFile;

TEST(TextSection, FenceOutrunsEveryBacktickRun) {
    const std::string note = "Read by machine, so it may be wrong: the pictures hold the truth.\n";
    const struct {
        std::string text, want;
    } cases[] = {
        {"", ""},
        {"plain", "\nText in the close-up:\n```\nplain\n```\n" + note},
        {"a `b` ``c``", "\nText in the close-up:\n```\na `b` ``c``\n```\n" + note},
        {"```js\nx\n```", "\nText in the close-up:\n````\n```js\nx\n```\n````\n" + note},
        {"`````", "\nText in the close-up:\n``````\n`````\n``````\n" + note},
    };
    for (const auto& c : cases) EXPECT_EQ(peekaroo::textSection(c.text, peekaroo::closeUpTextHeading), c.want) << c.text;
}

// The texts go into shot.md at their places; a piece without text adds
// nothing, and no text at all leaves the file as it is.
TEST(TextSection, EachPiecesTextGoesAfterItsPart) {
    const std::string note = "Read by machine, so it may be wrong: the pictures hold the truth.\n";
    auto job = [](std::size_t pieces) {
        peekaroo::TextJob j;
        j.parts.push_back("head\n");
        for (std::size_t i = 0; i < pieces; ++i) {
            j.pieces.push_back({Picture::make(0, 0), "Text in spot " + std::to_string(i + 1) + ":"});
            j.parts.push_back("## Spot " + std::to_string(i + 2) + "\n");
        }
        j.parts.back() = "tail\n";
        return j;
    };
    const struct {
        std::size_t pieces;
        std::vector<std::string> texts;
        std::string want;
    } cases[] = {
        {1, {"one"}, "head\n\nText in spot 1:\n```\none\n```\n" + note + "tail\n"},
        {3,
         {"one", "", "three"},
         "head\n\nText in spot 1:\n```\none\n```\n" + note +
             "## Spot 2\n## Spot 3\n\nText in spot 3:\n```\nthree\n```\n" + note + "tail\n"},
        {2, {"", ""}, ""},
        {2, {"one"}, ""},  // an answer short of a text
    };
    for (const auto& c : cases)
        EXPECT_EQ(peekaroo::withTexts(job(c.pieces), c.texts), c.want) << c.pieces;
}

Picture blank(int width, int height) {
    Picture picture = Picture::make(width, height);
    std::fill_n(picture.pixels.get(), picture.size(), std::uint8_t(255));
    return picture;
}

struct Outcome {
    bool ok = false;
    std::string before, after, err;
};

// A shot of a blank picture, the reading waited for.
Outcome shoot(World& w, const std::vector<std::string>& fields, Rectangle selection) {
    w.settings(fields);
    Picture picture = blank(400, 300);
    Outcome out;
    testing::internal::CaptureStderr();
    out.ok = store_testing::shoot(picture, selection, shotTime(), "", "", "",
                                  [](const peekaroo::ClipboardContent&) { return true; });
    const std::string path = w.shots() + "/2025-03-07-142501/shot.md";
    out.before = readFile(path);
    peekaroo::finishReading();
    out.err = testing::internal::GetCapturedStderr();
    out.after = readFile(path);
    return out;
}

TEST(ReadText, OffMissingDataAndNoTextLeaveTheShotAsItIs) {
    testing_support::TempDir noData;
    const std::string missing =
        "Peekaroo: cannot read the text in the close-up: install tesseract-ocr-eng\n";
    const struct {
        std::string name;
        std::vector<std::string> fields;
        std::optional<std::string> dataFolder;
        std::string err;
    } cases[] = {
        {"off", {"\"readText\": false"}, noData.path(), ""},
        {"missing data", {"\"readText\": true"}, noData.path(), missing},
        {"no text", {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        testing_support::ScopedEnv env{{"TESSDATA_PREFIX", c.dataFolder}};
        Outcome out = shoot(w, c.fields, {100, 80, 300, 180});
        EXPECT_TRUE(out.ok);
        EXPECT_NE(out.before.find("- Region in full.png"), std::string::npos);
        EXPECT_EQ(out.after, out.before);
        EXPECT_EQ(out.err, c.err);
        EXPECT_FALSE(testing_support::exists(w.shots() + "/2025-03-07-142501/shot.md.new"));
    }
}

}  // namespace
}  // namespace store_testing
