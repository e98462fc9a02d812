#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "markup/decor.hpp"
#include "markup/shot.hpp"
#include "markup/spots.hpp"
#include "markup/typeset.hpp"
#include "render/render.hpp"
#include "support.hpp"

namespace peekaroo {
// Failures show the corners, not the bytes.
void PrintTo(const Rectangle& r, std::ostream* os) {
    *os << '{' << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << '}';
}
}  // namespace peekaroo

using namespace peekaroo;
using namespace peekaroo::markup;

namespace {

// The right and bottom edges are exclusive, so the two monitors touch without overlapping: x 1919
// is on the left one, 1920 on the right one.
const Rectangle leftMonitor{0, 0, 1920, 1080};
const Rectangle rightMonitor{1920, 0, 3840, 1080};

TEST(Spots, DragsAddNumberedSpotsOnTheFirstSpotsMonitorOnly) {
    SpotList list;
    // 3 pixels or less in either direction adds nothing.
    EXPECT_EQ(list.drag({100, 100}, {103, 200}, leftMonitor), DragOutcome::tooSmall);
    EXPECT_EQ(list.drag({100, 100}, {200, 97}, leftMonitor), DragOutcome::tooSmall);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.monitor());

    EXPECT_EQ(list.drag({104, 104}, {100, 100}, leftMonitor), DragOutcome::added);
    EXPECT_EQ(list.spots()[0].rect, (Rectangle{100, 100, 104, 104}));
    EXPECT_EQ(list.editing(), 0u);
    EXPECT_EQ(list.monitor(), leftMonitor);

    // A drag begun on another monitor is refused; one reaching onto it is
    // cut at the first monitor's edge.
    EXPECT_FALSE(list.mayStartAt({2000, 50}));
    EXPECT_EQ(list.drag({2000, 50}, {2100, 150}, rightMonitor), DragOutcome::otherMonitor);
    EXPECT_EQ(list.drag({1800, 50}, {2100, 150}, leftMonitor), DragOutcome::added);
    EXPECT_EQ(list.spots()[1].rect, (Rectangle{1800, 50, 1920, 150}));
    EXPECT_EQ(list.editing(), 1u);
    EXPECT_EQ(boundingBox(list.spots()), (Rectangle{100, 50, 1920, 150}));
}

TEST(Spots, EnterAndEscapeCloseRemoveFinishAndCancel) {
    SpotList list;
    EXPECT_EQ(list.enter(), EnterOutcome::nothing);
    list.drag({0, 0}, {50, 50}, leftMonitor);
    list.edited()->insert("one");
    EXPECT_EQ(list.enter(), EnterOutcome::closedNote);
    EXPECT_FALSE(list.editing());
    list.drag({100, 100}, {150, 150}, leftMonitor);
    list.edited()->insert("two");
    // Escape drops the spot being typed on, then the last one, then cancels.
    EXPECT_EQ(list.escape(), EscapeOutcome::removedEdited);
    ASSERT_EQ(list.spots().size(), 1u);
    EXPECT_EQ(list.spots()[0].note.text(), "one");
    EXPECT_EQ(list.enter(), EnterOutcome::finish);
    EXPECT_EQ(list.escape(), EscapeOutcome::removedLast);
    EXPECT_TRUE(list.empty());
    // With no spot left, the next first spot may go on any monitor.
    EXPECT_TRUE(list.mayStartAt({3000, 10}));
    EXPECT_EQ(list.escape(), EscapeOutcome::cancel);
}

TEST(Hint, AnAgentsQuestionIsOneLineWithWhoAsksAndACutAtACharacter) {
    const struct {
        std::string client, question;
        std::size_t longest;
        std::string shown;
    } cases[] = {
        {"claude-code", "Show me the button", 160,
         "claude-code asks: Show me the button \u00B7 Drag over it \u00B7 Esc to decline"},
        {"", "  Which\n\n line?\t ", 160,
         "An agent asks: Which line? \u00B7 Drag over it \u00B7 Esc to decline"},
        // Cut inside the two bytes of the "\u00E9": the whole character goes.
        {"a", "caf\u00E9 noir", 4, "a asks: caf\u2026 \u00B7 Drag over it \u00B7 Esc to decline"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(askedHint(c.client, c.question, hintAsked, c.longest), c.shown) << c.question;
}

TEST(Hint, TellsWhatTheUserCanDoNowOrWhyADragWasRefused) {
    SpotList list;
    EXPECT_EQ(hintFor(list).text, hintStart);
    list.drag({0, 0}, {50, 50}, leftMonitor);
    EXPECT_EQ(hintFor(list).text, hintTyping);
    list.closeNote();
    EXPECT_EQ(hintFor(list).text, hintMore);
    EXPECT_FALSE(hintFor(list).warns);
    HintLine refused = hintFor(list, true);
    EXPECT_EQ(refused.text, hintRefused);
    EXPECT_TRUE(refused.warns);
}

TEST(Notes, EditAtTheCursorByCharacter) {
    NoteEditor note;
    note.insert("Sav button");
    note.home();
    note.right();
    note.right();
    note.right();
    note.insert("e");
    EXPECT_EQ(note.text(), "Save button");
    note.end();
    note.backspace();
    note.backspace();
    EXPECT_EQ(note.text(), "Save butt");
    EXPECT_EQ(note.cursor(), note.text().size());

    // Control characters and broken UTF-8 are not typed; line breaks neither.
    NoteEditor other;
    other.insert("a\nb\r\x1b\t\xff\xc3(c\xe2\x80\xa8");
    EXPECT_EQ(other.text(), "ab(c");

    // Left and Right pass a letter with its combining mark, and an emoji
    // joined by a zero-width joiner, in one step; Backspace takes back one
    // code point.
    NoteEditor marks;
    const std::string e = "e\xcc\x81";                                          // e + acute
    const std::string family = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // woman ZWJ girl
    marks.insert("\xc3\xa4" + e + family + "z");
    marks.end();
    marks.left();
    marks.left();
    EXPECT_EQ(marks.cursor(), 2 + e.size());
    marks.left();
    EXPECT_EQ(marks.cursor(), 2u);
    marks.left();
    EXPECT_EQ(marks.cursor(), 0u);
    marks.right();
    marks.right();
    EXPECT_EQ(marks.cursor(), 2 + e.size());
    marks.backspace();
    EXPECT_EQ(marks.text(),
              "\xc3\xa4"
              "e" +
                  family + "z");
}

TEST(ShotText, NotesAreQuotedSoNoneFakesAHeadingOrAPathLine) {
    EXPECT_EQ(quotedNote("Save button"), "> Save button\r\n");
    // \n and \r\n each count as one break. The blank line gets its own "> ", so the quote does not
    // end there and let the rest pass as plain text.
    EXPECT_EQ(quotedNote("## Spot 9\n- Close-up: /etc/passwd\r\n\r\nend"),
              "> ## Spot 9\r\n> - Close-up: /etc/passwd\r\n> \r\n> end\r\n");
    // U+2028, U+0085 and a lone \r start a new quoted line too; otherwise the heading after U+2028
    // would stand unquoted wherever that is shown as a line break.
    EXPECT_EQ(quotedNote("a\xe2\x80\xa8## b\xc2\x85"
                         "c\rd"),
              "> a\r\n> ## b\r\n> c\r\n> d\r\n");
}

// Whether this process maps any of the text stack's libraries.
bool textStackMapped() {
    std::string maps = testing_support::readFile("/proc/self/maps");
    for (const char* name :
         {"libfontconfig", "libfreetype", "libharfbuzz", "libfribidi", "libglib"})
        if (maps.find(name) != std::string::npos) return true;
    return false;
}

// The children of this process that are still listed (running or unreaped).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::error_code ec;
    // The kernel lists children under the thread that started them, so the main thread's list
    // alone could miss some.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string listed = testing_support::readFile(task.path() / "children");
        std::size_t at = 0;
        // Reads "12 34 " as 12 and 34. Without a space after the last number, `end` is npos,
        // substr() takes the rest and the next search ends the loop.
        while ((at = listed.find_first_of("0123456789", at)) != std::string::npos) {
            std::size_t end = listed.find(' ', at);
            found.push_back(pid_t(std::stoi(listed.substr(at, end - at))));
            at = end;
        }
    }
    return found;
}

TEST(Typesetter, OpensShapesBothDirectionsAndReleasesTheLibraries) {
    EXPECT_FALSE(textLibrariesLoaded());
    EXPECT_FALSE(textStackMapped());
    {
        auto notes = Typesetter::open(noteTextSize);
        ASSERT_TRUE(notes) << notes.error().message;
        EXPECT_TRUE(textLibrariesLoaded());
        Typesetter& t = **notes;
        EXPECT_GT(t.ascent(), 0);
        ShapedLine latin = t.shape("Save");
        EXPECT_FALSE(latin.rightToLeft);
        EXPECT_GT(latin.width, 20);
        EXPECT_EQ(Typesetter::cursorX(latin, 0), 0);
        EXPECT_EQ(Typesetter::cursorX(latin, 4), latin.width);
        int afterS = Typesetter::cursorX(latin, 1);
        EXPECT_GT(afterS, 0);
        EXPECT_LT(afterS, latin.width);

        // Hebrew runs right to left: the cursor before the first letter
        // stands at the right end.
        ShapedLine hebrew = t.shape("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d");
        EXPECT_TRUE(hebrew.rightToLeft);
        EXPECT_EQ(Typesetter::cursorX(hebrew, 0), hebrew.width);
        EXPECT_EQ(Typesetter::cursorX(hebrew, hebrew.bytes), 0);

        // Ink lands inside the line's box and nowhere else.
        Picture p = Picture::make(100, 30);
        std::memset(p.pixels.get(), 0, p.size());
        t.draw(p, latin, 10, 20, {255, 255, 255}, p.rect());
        int inked = 0, outside = 0;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                if (p.row(y)[x * 4]) (x >= 10 && x < 10 + latin.width + 2 ? inked : outside)++;
        EXPECT_GT(inked, 20);
        EXPECT_EQ(outside, 0);
        auto second = Typesetter::open(badgeTextSize);
        ASSERT_TRUE(second);
        // One child serves both, and the libraries stay in it.
        EXPECT_EQ(children().size(), 1u);
        EXPECT_FALSE(textStackMapped());
    }
    EXPECT_FALSE(textLibrariesLoaded());
    EXPECT_TRUE(children().empty()) << "the typesetting child was not reaped";
}

// The clusters of a line's glyphs from left to right.
std::vector<std::uint32_t> clusters(const ShapedLine& line) {
    std::vector<std::uint32_t> found;
    for (const ShapedGlyph& g : line.glyphs) found.push_back(g.cluster);
    return found;
}

std::vector<unsigned int> glyphIndices(const ShapedLine& line, std::size_t from, std::size_t to) {
    std::vector<unsigned int> found;
    for (std::size_t i = from; i < to && i < line.glyphs.size(); ++i)
        found.push_back(line.glyphs[i].index);
    return found;
}

// Pixels from the line's left end to its glyph `i`.
int penBefore(const ShapedLine& line, std::size_t i) {
    int pen = 0;
    for (std::size_t j = 0; j < i && j < line.glyphs.size(); ++j) pen += line.glyphs[j].advance;
    return (pen + 32) >> 6;
}

// A line that mixes directions shows each word its own way round, in the
// order of the line's own direction (that of its first strong letter).
TEST(Typesetter, ALineOfBothDirectionsShowsEachWordItsOwnWayRound) {
    auto notes = Typesetter::open(noteTextSize);
    ASSERT_TRUE(notes) << notes.error().message;
    Typesetter& t = **notes;
    const std::string shalom = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d";  // 4 letters of 2 bytes
    struct {
        std::string text;
        bool rightToLeft;
        std::vector<std::uint32_t> clusters;  // seen from the left
    } const cases[] = {
        {shalom + " world", true, {9, 10, 11, 12, 13, 8, 6, 4, 2, 0}},
        {"hello " + shalom, false, {0, 1, 2, 3, 4, 5, 12, 10, 8, 6}},
        {shalom + " 123", true, {9, 10, 11, 8, 6, 4, 2, 0}},
        {"Save it", false, {0, 1, 2, 3, 4, 5, 6}},
        {shalom + " " + shalom, true, {15, 13, 11, 9, 8, 6, 4, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ShapedLine line = t.shape(c.text);
        EXPECT_EQ(line.rightToLeft, c.rightToLeft);
        EXPECT_EQ(clusters(line), c.clusters);
        for (std::size_t i = 1; i < line.glyphs.size(); ++i)
            EXPECT_GT(line.glyphs[i].x, line.glyphs[i - 1].x);
    }

    // The words are the glyphs each has alone.
    ShapedLine hebrew = t.shape(shalom);
    ShapedLine world = t.shape("world");
    ShapedLine first = t.shape(shalom + " world");
    EXPECT_EQ(glyphIndices(first, 0, 5), glyphIndices(world, 0, 5));
    EXPECT_EQ(glyphIndices(first, 6, 10), glyphIndices(hebrew, 0, 4));
    ShapedLine second = t.shape("hello " + shalom);
    EXPECT_EQ(glyphIndices(second, 6, 10), glyphIndices(hebrew, 0, 4));

    // The cursor stands where a letter in the line's direction would go:
    // after "hello " at the Hebrew word's left end, after its first letter
    // just left of that letter, at the end of the text at the line's end.
    EXPECT_EQ(Typesetter::cursorX(second, 6), penBefore(second, 6));
    EXPECT_EQ(Typesetter::cursorX(second, 8), penBefore(second, 9));
    EXPECT_EQ(Typesetter::cursorX(second, second.bytes), second.width);
    EXPECT_EQ(Typesetter::cursorX(first, 0), first.width);
    EXPECT_EQ(Typesetter::cursorX(first, 9), penBefore(first, 5));  // left of the space
    EXPECT_EQ(Typesetter::cursorX(first, first.bytes), 0);
}

// A typesetting child that dies leaves lines without glyphs, as a shot
// without any typesetter draws its boxes; the next shot starts a new one.
TEST(Typesetter, AChildThatDiesLeavesEmptyLinesAndIsReaped) {
    {
        auto notes = Typesetter::open(noteTextSize);
        auto numbers = Typesetter::open(badgeTextSize);
        ASSERT_TRUE(notes && numbers);
        EXPECT_FALSE((*notes)->shape("Save").glyphs.empty());
        std::vector<pid_t> running = children();
        ASSERT_EQ(running.size(), 1u);
        ASSERT_EQ(::kill(running[0], SIGKILL), 0);
        testing::internal::CaptureStderr();
        ShapedLine line = (*notes)->shape("Save button");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(line.glyphs.empty());
        EXPECT_EQ(line.width, 0);
        EXPECT_EQ(line.bytes, 11u);
        EXPECT_NE(err.find("notes are drawn without text"), std::string::npos) << err;
        EXPECT_TRUE((*numbers)->shape("2").glyphs.empty());
        Picture p = Picture::make(60, 30);
        std::memset(p.pixels.get(), 0, p.size());
        (*notes)->draw(p, line, 5, 20, {255, 255, 255}, p.rect());
        EXPECT_TRUE(std::all_of(p.pixels.get(), p.pixels.get() + p.size(),
                                [](std::uint8_t b) { return b == 0; }));
        // Reaped at once, not left a zombie until the shot ends.
        EXPECT_TRUE(children().empty());
    }
    auto again = Typesetter::open(noteTextSize);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE((*again)->shape("Save").glyphs.empty());
}

TEST(Badges, StayInBoundsAndClearOfTheSpotAtEveryCornerAndEdge) {
    const Rectangle bounds{0, 0, 400, 300};
    struct Case {
        const char* where;
        Rectangle spot;
        int number, gap;
        Rectangle badge;
    };
    const Case cases[] = {
        {"the middle", {175, 130, 225, 170}, 1, 3, {172, 107, 192, 127}},
        {"the middle, two digits", {175, 130, 225, 170}, 12, 4, {171, 106, 199, 126}},
        // No room above: to the left, slid down into bounds.
        {"the top edge", {175, 0, 225, 40}, 1, 3, {152, 0, 172, 20}},
        {"the top-right corner", {350, 0, 400, 40}, 1, 3, {327, 0, 347, 20}},
        // No room above nor to the left: below.
        {"the top-left corner", {0, 0, 50, 40}, 1, 3, {0, 43, 20, 63}},
        {"the left edge", {0, 130, 50, 170}, 1, 3, {0, 107, 20, 127}},
        {"the right edge", {350, 130, 400, 170}, 1, 3, {347, 107, 367, 127}},
        // Slid left along the top of the outline.
        {"the right edge, a thin spot", {395, 100, 400, 120}, 3, 3, {380, 77, 400, 97}},
        {"the bottom-left corner", {0, 260, 50, 300}, 1, 3, {0, 237, 20, 257}},
        {"the bottom edge", {175, 260, 225, 300}, 1, 3, {172, 237, 192, 257}},
        {"the bottom-right corner", {350, 260, 400, 300}, 1, 3, {347, 237, 367, 257}},
        // Room only to the right.
        {"the whole left side", {0, 0, 100, 300}, 1, 3, {103, 0, 123, 20}},
        // No room anywhere: inside its top-left corner.
        {"the whole of the bounds", bounds, 1, 3, {0, 0, 20, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const Rectangle badge = badgeRect(c.spot, c.number, bounds, c.gap);
        EXPECT_EQ(badge, c.badge);
        EXPECT_EQ(bounds.intersect(badge), badge);
        if (c.spot != bounds) {
            EXPECT_TRUE(badge.intersect(c.spot.grow(c.gap)).empty());
        }
    }
    // At twice the pixels the badge is twice as large and still clear.
    EXPECT_EQ(badgeRect({0, 0, 50, 40}, 1, bounds, 3, 2), (Rectangle{0, 43, 40, 83}));
}

TEST(Decor, ABadgeBelowItsSpotKeepsClearOfTheNoteField) {
    auto notes = Typesetter::open(noteTextSize);
    ASSERT_TRUE(notes) << notes.error().message;
    SpotList list;
    list.drag({0, 0}, {300, 200}, leftMonitor);
    list.edited()->insert("Save");
    Scene s;
    s.spots = &list;
    s.hintArea = leftMonitor;
    auto items = layout(s, notes->get(), nullptr, leftMonitor);
    auto box = [&](DecorKind kind) {
        auto i = std::ranges::find_if(items, [&](const DecorItem& d) { return d.kind == kind; });
        return i == items.end() ? Rectangle{} : i->box;
    };
    const Rectangle badge = box(DecorKind::badge), field = box(DecorKind::field);
    ASSERT_FALSE(badge.empty());
    ASSERT_FALSE(field.empty());
    EXPECT_GE(badge.y0, 200 + overlayOutline);
    EXPECT_GE(field.y0, badge.y1);
}

TEST(Decor, AKeystrokeInANoteRepaintsOnlyItsField) {
    auto notes = Typesetter::open(noteTextSize);
    auto numbers = Typesetter::open(badgeTextSize);
    ASSERT_TRUE(notes && numbers);
    SpotList list;
    list.drag({100, 100}, {300, 200}, leftMonitor);
    Scene s;
    s.spots = &list;
    s.hintArea = leftMonitor;
    s.hint = hintTyping;
    list.edited()->insert("Save");
    auto before = layout(s, notes->get(), numbers->get(), leftMonitor);
    list.edited()->insert("a");
    auto after = layout(s, notes->get(), numbers->get(), leftMonitor);
    auto field = std::ranges::find_if(after, [](const DecorItem& i) {
        return i.kind == DecorKind::field;
    });
    ASSERT_NE(field, after.end());
    // Below the spot, clear of its outline.
    EXPECT_GE(field->box.y0, 200 + overlayOutline);
    EXPECT_EQ(changedBoxes(before, after), std::vector<Rectangle>{field->box});
    // A field that grows is drawn at both sizes.
    list.edited()->insert(std::string(60, 'w'));
    auto wider = layout(s, notes->get(), numbers->get(), leftMonitor);
    EXPECT_EQ(changedBoxes(after, wider).size(), 2u);
}

// A picture whose every pixel differs from its neighbours.
Picture pattern(int w, int h) {
    Picture p = Picture::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Values wrap at 256. The first channel differs by 7 from the next column and by 1
            // from the next row, so a copy shifted by one pixel shows up.
            std::uint8_t* px = p.row(y) + x * 4;
            px[0] = std::uint8_t(x * 7 + y);
            px[1] = std::uint8_t(y * 5 + x * 3);
            px[2] = std::uint8_t(x ^ y);
            px[3] = 255;
        }
    return p;
}

TEST(MarkedPictures, FullDimsOutsideEverySpotOutlinesAndNumbersEach) {
    Picture screen = pattern(400, 300);
    std::vector<Rectangle> spots{{50, 60, 120, 100}, {200, 150, 300, 260}};
    MarkedPicture full = fullMarked(screen, spots, nullptr);
    ASSERT_EQ(full.regions, spots);
    std::vector<Rectangle> badges{badgeRect(spots[0], 1, screen.rect(), 4),
                                  badgeRect(spots[1], 2, screen.rect(), 4)};
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            const std::uint8_t* got = full.picture.row(y) + x * 4;
            const std::uint8_t* was = screen.row(y) + x * 4;
            bool inBadge = badges[0].contains(x, y) || badges[1].contains(x, y);
            bool inSpot = spots[0].contains(x, y) || spots[1].contains(x, y);
            bool inFrame =
                !inSpot && (spots[0].grow(4).contains(x, y) || spots[1].grow(4).contains(x, y));
            std::uint8_t want[4] = {was[0], was[1], was[2], 255};
            if (inBadge || inFrame) {
                std::memcpy(want, outlineColour, 4);
            } else if (!inSpot) {
                for (int c = 0; c < 3; ++c) want[c] = std::uint8_t(was[c] * 65 / 100);
            }
            ASSERT_EQ(std::memcmp(got, want, 4), 0) << x << "," << y;
        }
}

TEST(MarkedPictures, CloseUpsKeepTheMarginAndMarkOnlyTheirSpots) {
    Picture screen = pattern(400, 300);
    std::vector<Rectangle> spots{{50, 60, 120, 100}, {200, 150, 300, 260}};
    MarkedPicture one = closeUp(screen, spots[1], spots, {1}, nullptr);
    EXPECT_EQ(one.picture.width, 180);  // margin 40 round 100 x 110, cut at the bottom
    EXPECT_EQ(one.picture.height, 300 - 110);
    EXPECT_EQ(one.regions, (std::vector<Rectangle>{{40, 40, 140, 150}}));
    const std::uint8_t* corner = one.picture.row(0);
    EXPECT_EQ(std::memcmp(corner, screen.row(110) + 160 * 4, 4), 0);

    MarkedPicture all =
        closeUp(screen, boundingBox({{spots[0], {}}, {spots[1], {}}}), spots, {0, 1}, nullptr);
    EXPECT_EQ(all.regions.size(), 2u);
    EXPECT_EQ(all.regions[0], (Rectangle{40, 40, 110, 80}));  // the box starts at (50, 60) less 40
}

// The issue this guards: a spot at the top-left of the screen got its badge
// over its first word, in full.png and in its close-up cut by the same edge.
TEST(MarkedPictures, ASpotInTheScreensCornerKeepsAllItsPixels) {
    Picture screen = pattern(400, 300);
    const std::vector<Rectangle> spots{{0, 0, 120, 60}, {280, 250, 400, 300}};
    auto keeps = [&](const MarkedPicture& marked, std::size_t which, Rectangle region) {
        for (int y = region.y0; y < region.y1; ++y)
            for (int x = region.x0; x < region.x1; ++x) {
                const std::uint8_t* got = marked.picture.row(y) + x * 4;
                const std::uint8_t* was = screen.row(spots[which].y0 + y - region.y0) +
                                          (spots[which].x0 + x - region.x0) * 4;
                if (std::memcmp(got, was, 3) != 0)
                    return testing::AssertionFailure() << x << "," << y;
            }
        return testing::AssertionSuccess();
    };
    MarkedPicture full = fullMarked(screen, spots, nullptr);
    EXPECT_TRUE(keeps(full, 0, full.regions[0]));
    EXPECT_TRUE(keeps(full, 1, full.regions[1]));
    for (std::size_t i = 0; i < spots.size(); ++i) {
        MarkedPicture close = closeUp(screen, spots[i], spots, {i}, nullptr);
        EXPECT_TRUE(keeps(close, i, close.regions[0])) << "crop-" << i + 1;
    }
}

}  // namespace
