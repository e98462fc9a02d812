// The program on real GNOME (gnome-shell, mutter, xdg-desktop-portal-gnome)
// and KDE Plasma (kwin_wayland, xdg-desktop-portal-kde), headless: each
// suite starts its desktop once and runs everything on it, since a start
// costs seconds. Pictures are judged against the desktop's own screenshot
// of the same moment.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "markup_checks.hpp"
#include "real_desktop.hpp"
#include "sway_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_testing::RealDesktop;
using desktop_testing::ProgramRun;
using peekaroo::Picture;
using peekaroo::Rectangle;
using sway_testing::Box;
using sway_testing::closeUpArea;
using sway_testing::expectPicture;
using sway_testing::headings;
using sway_testing::noteUnder;
using testing_support::eventually;
using testing_support::readFile;

const std::string copied = "Copied. Paste it into the chat.";

std::vector<std::string> notification(const std::string& body) {
    return testing_support::notifyCall("Peekaroo", body, body == copied);
}

// A screen as the desktop's own screenshot shows it: its part of that
// picture and the screen's own pixel size.
struct Screen {
    Rectangle part;  // in the desktop's picture
    int width, height;
    int logicalX, logicalY;  // of its top-left corner, for the pointer
    double scale;            // screen pixels per logical unit
};

// The screen's picture as the program must have cut it from the desktop's:
// the part at the screen's pixel size (nearest pixel to each centre).
Picture screenPicture(const Picture& desktop, const Screen& s) {
    Picture out = Picture::make(s.width, s.height);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            int sx = s.part.x0 + int((2 * std::int64_t(x) + 1) * s.part.width() / (2 * s.width));
            int sy = s.part.y0 + int((2 * std::int64_t(y) + 1) * s.part.height() / (2 * s.height));
            std::memcpy(out.row(y) + 4 * x, desktop.row(sy) + 4 * sx, 4);
        }
    return out;
}

// A region line's numbers for `spot` in a picture of `w` x `h` showing `area`.
std::string regionText(Box spot, Box area, int w, int h) {
    return "x " + std::to_string(spot.x0 - area.x0) + ", y " + std::to_string(spot.y0 - area.y0) + ", w " +
           std::to_string(spot.x1 - spot.x0) + ", h " + std::to_string(spot.y1 - spot.y0) + " of " +
           std::to_string(w) + "x" + std::to_string(h);
}

// "" when crop.png holds the selection of the screen's picture unchanged.
std::string cropShows(const std::string& folder, const Picture& screen, Rectangle sel) {
    auto crop = sway_testing::readPNG(folder + "/crop.png");
    if (!crop) return "no crop.png";
    const int margin = std::max(std::max(sel.width(), sel.height()) * 15 / 100, 40);
    const Rectangle area = sel.grow(margin).intersect(screen.rect());
    if (crop->width != area.width() || crop->height != area.height())
        return "crop.png is " + std::to_string(crop->width) + "x" + std::to_string(crop->height) +
               ", not " + std::to_string(area.width()) + "x" + std::to_string(area.height());
    Picture inner = Picture::make(sel.width(), sel.height());
    Picture wanted = Picture::make(sel.width(), sel.height());
    for (int y = 0; y < sel.height(); ++y) {
        std::memcpy(inner.row(y), crop->row(y + sel.y0 - area.y0) + 4 * (sel.x0 - area.x0), inner.stride());
        std::memcpy(wanted.row(y), screen.row(y + sel.y0) + 4 * sel.x0, wanted.stride());
    }
    return sway_testing::difference(inner, wanted);
}

class DesktopTest : public ::testing::Test {
protected:
    static std::unique_ptr<RealDesktop> desktop;
    static std::string startFailure;
    static std::vector<Screen> screens;

    static void start(const std::string& kind, const std::vector<std::string>& layout,
                      std::vector<Screen> layoutScreens) {
        try {
            desktop = std::make_unique<RealDesktop>(kind, layout);
        } catch (const std::exception& e) {
            startFailure = e.what();
        }
        screens = std::move(layoutScreens);
    }
    static void TearDownTestSuite() { desktop.reset(); }

    // A desktop that cannot start fails every case.
    void SetUp() override { ASSERT_TRUE(desktop) << startFailure; }

    // Drags on screen `i` from (x0, y0) to (x1, y1), in its logical units.
    void drag(std::size_t i, int x0, int y0, int x1, int y1) {
        const Screen& s = screens[i];
        auto at = [&](int x, int y) {
            return "to " + std::to_string(s.logicalX + x) + " " + std::to_string(s.logicalY + y);
        };
        desktop->input({at(x0, y0), "button 272 1", at((x0 + x1) / 2, (y0 + y1) / 2), at(x1, y1),
                        "button 272 0"});
    }

    // A shot by a drag on screen `i`, judged against the desktop's own
    // screenshot taken just before, with the pointer where the drag starts.
    void shotByDrag(std::size_t i) {
        const Screen& s = screens[i];
        desktop->input({"to " + std::to_string(s.logicalX + 300) + " " + std::to_string(s.logicalY + 200)});
        const Picture own = desktop->shot();
        ProgramRun run(*desktop);
        ASSERT_TRUE(run.overlayShown(screens.size())) << run.log();
        drag(i, 300, 200, 700, 500);
        ASSERT_TRUE(eventually([&] { return !run.notifications().empty(); }, 20s)) << run.log();
        EXPECT_EQ(run.notifications(), std::vector<std::vector<std::string>>{notification(copied)});
        auto folders = run.shots();
        ASSERT_EQ(folders.size(), 1u);
        const Rectangle sel{int(300 * s.scale), int(200 * s.scale), int(700 * s.scale), int(500 * s.scale)};
        EXPECT_EQ(cropShows(folders[0], screenPicture(own, s), sel), "");
        pastesAndHandsOver(run, folders[0]);
    }

    // The shot's path pastes; the started process ends, and a part of it
    // serves the clipboard until another program copies.
    void pastesAndHandsOver(ProgramRun& run, const std::string& folder) {
        auto pasted = desktop->paste();
        EXPECT_EQ(pasted.out, "peekaroo: " + folder + "/shot.md") << pasted.err;
        EXPECT_EQ(run.process().wait(10s).value_or(-1), 0);
        ASSERT_EQ(desktop->programs().size(), 1u);
        EXPECT_EQ(desktop->copy("other"), 0);
        EXPECT_TRUE(eventually([&] { return desktop->programs().empty(); }));
        EXPECT_EQ(desktop->paste().out, "other");
        EXPECT_TRUE(run.errLines().empty()) << run.log();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // `peekaroo --markup` on screen `i` as a hand does it: two spots, a note
    // typed into each with a slip mended, Enter to close each note and Enter
    // to finish. Judged against the desktop's own screenshot from before,
    // with the pointer (which KDE's portal draws into its picture) at the
    // first spot's corner in both. Every drag lies within 960x540 logical
    // units: GNOME's monitor at scale 2 is no larger.
    void markupByHand(std::size_t i) {
        const Screen& s = screens[i];
        desktop->input({"to " + std::to_string(s.logicalX + 300) + " " + std::to_string(s.logicalY + 200)});
        const Picture screen = screenPicture(desktop->shot(), s);
        ProgramRun run(*desktop, {"--markup"});
        ASSERT_TRUE(run.overlayShown(screens.size())) << run.log();
        drag(i, 300, 200, 500, 350);
        desktop->type("Savx");
        desktop->press({"BackSpace"});
        desktop->type("e buttom");
        desktop->press({"BackSpace"});
        desktop->type("n");
        desktop->press({"Return"});
        drag(i, 900, 500, 700, 400);  // up and to the left
        desktop->type("Gr\xc3\xb6\xc3\x9f" "e caf");
        desktop->press({"dead_acute"});
        desktop->type("e");
        desktop->press({"Return"});
        // A third spot, dropped by Escape while its note is typed; Enter on
        // the closed field then finishes.
        drag(i, 100, 420, 250, 520);
        desktop->type("weg");
        desktop->press({"Escape", "Return"});
        ASSERT_TRUE(eventually([&] { return !run.notifications().empty(); }, 20s)) << run.log();
        EXPECT_EQ(run.notifications(), std::vector<std::vector<std::string>>{notification(copied)});
        auto folders = run.shots();
        ASSERT_EQ(folders.size(), 1u);
        const std::string folder = folders[0];
        const std::string md = readFile(folder + "/shot.md");
        const auto text = sway_testing::lines(md);
        EXPECT_EQ(headings(text), 3) << md;
        EXPECT_EQ(noteUnder(text, "## Spot 1"), std::vector<std::string>{"Save button"}) << md;
        EXPECT_EQ(noteUnder(text, "## Spot 2"), std::vector<std::string>{"Gr\xc3\xb6\xc3\x9f" "e caf\xc3\xa9"})
            << md;

        auto px = [&](int logical) { return int(logical * s.scale); };
        const std::vector<Box> spots{{px(300), px(200), px(500), px(350)}, {px(700), px(400), px(900), px(500)}};
        const int w = s.width, h = s.height;
        for (std::size_t n = 0; n < spots.size(); ++n) {
            const Box spot = spots[n], area = closeUpArea(spot, w, h);
            const std::string name = "crop-" + std::to_string(n + 1) + ".png";
            EXPECT_NE(std::ranges::find(text, "- Region in " + name + " (pixels): " +
                                                  regionText(spot, area, area.x1 - area.x0, area.y1 - area.y0)),
                      text.end())
                << md;
            // Where the desktop's picture is known: the spot as it was, its
            // outline and a dimmed ring round it.
            expectPicture(folder + "/" + name, screen, area, {spot}, {int(n) + 1}, 3, false, {spot.grow(24)});
        }
        const Box all{spots[0].x0, spots[0].y0, spots[1].x1, spots[1].y1};
        expectPicture(folder + "/crop.png", screen, closeUpArea(all, w, h), spots, {1, 2}, 3, false,
                      {spots[0].grow(24), spots[1].grow(24)});
        auto full = sway_testing::readPNG(folder + "/full.png");
        ASSERT_TRUE(full);
        if (std::max(w, h) <= peekaroo::longestSide) {
            for (std::size_t n = 0; n < spots.size(); ++n)
                EXPECT_NE(std::ranges::find(text, "- Region in full.png (pixels): " +
                                                      regionText(spots[n], {0, 0, w, h}, w, h)),
                          text.end())
                    << md;
            expectPicture(folder + "/full.png", screen, {0, 0, w, h}, spots, {1, 2}, 4, true,
                          {spots[0].grow(24), spots[1].grow(24)});
        } else {
            // Shrunk to the longest side the program writes.
            EXPECT_EQ(std::max(full->width, full->height), peekaroo::longestSide);
            EXPECT_EQ(full->width * h / w, full->height);
        }
        pastesAndHandsOver(run, folder);
    }
};

std::unique_ptr<RealDesktop> DesktopTest::desktop;
std::string DesktopTest::startFailure;
std::vector<Screen> DesktopTest::screens;

// ---- one screen at scale 1

class Gnome : public DesktopTest {
protected:
    static void SetUpTestSuite() { start("gnome", {"1920x1080"}, {{{0, 0, 1920, 1080}, 1920, 1080, 0, 0, 1}}); }
};

class Kde : public DesktopTest {
protected:
    static void SetUpTestSuite() { start("kde", {"1920x1080"}, {{{0, 0, 1920, 1080}, 1920, 1080, 0, 0, 1}}); }
};

// `args`: the single-spot or the marked-up mode.
void cancels(RealDesktop& desktop, const std::vector<std::string>& args) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> ways = {
        {"Escape", {"to 400 300", "key 1 1", "key 1 0"}},
        {"the right button", {"to 400 300", "button 273 1", "button 273 0"}},
    };
    for (const auto& [name, input] : ways) {
        SCOPED_TRACE(name);
        ProgramRun run(desktop, args);
        ASSERT_TRUE(run.overlayShown()) << run.log();
        desktop.input(input);
        EXPECT_EQ(run.process().wait(10s).value_or(-1), 0) << run.log();
        EXPECT_TRUE(run.shots().empty());
        EXPECT_TRUE(run.notifications().empty());
    }
}

TEST_F(Gnome, ADragTakesTheShotAndThePathPastes) { shotByDrag(0); }
TEST_F(Kde, ADragTakesTheShotAndThePathPastes) { shotByDrag(0); }
TEST_F(Gnome, EscapeAndTheRightButtonCancel) { cancels(*desktop, {}); }
TEST_F(Kde, EscapeAndTheRightButtonCancel) { cancels(*desktop, {}); }
TEST_F(Gnome, MarkupSpotsWithNotesTypedByHand) { markupByHand(0); }
TEST_F(Kde, MarkupSpotsWithNotesTypedByHand) { markupByHand(0); }
// With no spot yet, Escape and the right button cancel a marked-up run.
TEST_F(Gnome, MarkupCancelsWithNoSpot) { cancels(*desktop, {"--markup"}); }
TEST_F(Kde, MarkupCancelsWithNoSpot) { cancels(*desktop, {"--markup"}); }

// A key held in a note types again at the desktop's own repeat rate until
// it is let go.
void heldKeyRepeats(RealDesktop& desktop) {
    ProgramRun run(desktop, {"--markup"});
    ASSERT_TRUE(run.overlayShown()) << run.log();
    // GNOME's test pointer reaches each point from the screen's far corner,
    // so a drag elsewhere would sweep most of the screen on the way, and
    // the tests' slow build could still be drawing that when the key comes
    // up: the spot lies by that corner.
    desktop.input({"to 1700 900", "button 272 1", "to 1850 1000", "button 272 0"});
    // Holding the key (evdev KEY_X, x in the layout) for two seconds is the
    // input itself, not a wait.
    desktop.input({"key 45 1", "sleep 2", "key 45 0"});
    desktop.type("y");
    desktop.press({"Return", "Return"});
    EXPECT_EQ(run.process().wait(20s).value_or(-1), 0) << run.log();
    auto folders = run.shots();
    ASSERT_EQ(folders.size(), 1u);
    auto note = noteUnder(sway_testing::lines(readFile(folders[0] + "/shot.md")), "## Spot 1");
    ASSERT_EQ(note.size(), 1u);
    // After a delay of at most 660 ms, 25 to 33 a second: how many exactly
    // is the machine's load.
    const std::string& typed = note[0];
    EXPECT_GE(typed.size(), 5u) << typed;
    EXPECT_EQ(typed.find_first_not_of('x'), typed.size() - 1) << typed;
    EXPECT_TRUE(typed.ends_with("y")) << typed;
    ASSERT_EQ(desktop.copy("other"), 0);
    EXPECT_TRUE(eventually([&] { return desktop.programs().empty(); }));
    std::error_code ec;
    std::filesystem::remove_all(folders[0], ec);
}

TEST_F(Gnome, MarkupAHeldKeyRepeats) { heldKeyRepeats(*desktop); }
TEST_F(Kde, MarkupAHeldKeyRepeats) { heldKeyRepeats(*desktop); }

// Whether the desktop keeps the text once the program serving it is gone:
// mutter keeps a copy.
void clipboardAfterTheProgram(RealDesktop& desktop, bool kept) {
    ProgramRun run(desktop);
    ASSERT_TRUE(run.overlayShown()) << run.log();
    desktop.input({"to 300 200", "button 272 1", "to 500 400", "button 272 0"});
    EXPECT_EQ(run.process().wait(20s).value_or(-1), 0) << run.log();
    auto folders = run.shots();
    ASSERT_EQ(folders.size(), 1u);
    auto servers = desktop.programs();
    ASSERT_EQ(servers.size(), 1u);
    ::kill(servers[0], SIGTERM);
    ASSERT_TRUE(eventually([&] { return desktop.programs().empty(); }));
    auto pasted = desktop.paste();
    if (kept)
        EXPECT_EQ(pasted.out, "peekaroo: " + folders[0] + "/shot.md") << pasted.err;
    else
        EXPECT_NE(pasted.status, 0) << pasted.out;
    std::error_code ec;
    std::filesystem::remove_all(folders[0], ec);
}

TEST_F(Gnome, TheClipboardOutlivesTheProgram) { clipboardAfterTheProgram(*desktop, true); }

TEST_F(Gnome, ARefusedPictureEndsWithTheReason) {
    desktop->permission("no");
    ProgramRun run(*desktop);
    EXPECT_EQ(run.process().wait(20s).value_or(-1), 1) << run.log();
    desktop->permission("yes");
    EXPECT_EQ(run.errLines(), std::vector<std::string>{
                                  "Peekaroo: the desktop did not allow the picture (you can allow "
                                  "Peekaroo in your desktop's privacy settings)"});
}

// Mutter refuses the selection of a client that lost the keyboard focus:
// a window opened during the drag takes it. The path must still reach the
// clipboard (through wl-copy), and nothing stays serving an empty one.
TEST_F(Gnome, AWindowTakingTheFocusMidDragStillGetsThePathCopied) {
    ASSERT_EQ(desktop->copy("before"), 0);
    ProgramRun run(*desktop);
    ASSERT_TRUE(run.overlayShown()) << run.log();
    desktop->input({"to 300 200", "button 272 1", "to 500 400"});
    testing_support::Background window({"weston-flower"}, desktop->env());
    ASSERT_TRUE(eventually([&] { return run.focusLost(); }, 20s)) << run.log();
    desktop->input({"to 700 500", "button 272 0"});
    EXPECT_EQ(run.process().wait(20s).value_or(-1), 0) << run.log();
    EXPECT_TRUE(desktop->programs().empty());
    auto folders = run.shots();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(run.notifications(), std::vector<std::vector<std::string>>{notification(copied)});
    auto pasted = desktop->paste();
    EXPECT_EQ(pasted.out, "peekaroo: " + folders[0] + "/shot.md") << pasted.err;
    std::error_code ec;
    std::filesystem::remove_all(folders[0], ec);
}

}  // namespace

namespace {

// ---- several screens at fractional or mixed scales: each overlay and each
// shot is cut from the desktop's one picture at the right place and size

class KdeTwoAtOneAndAHalf : public DesktopTest {
protected:
    // Two outputs of 1920x1080 logical units, 2880x1620 pixels; the portal's
    // picture of both is 5760x1620.
    static void SetUpTestSuite() {
        start("kde", {"1920x1080", "2", "1.5"},
              {{{0, 0, 2880, 1620}, 2880, 1620, 0, 0, 1.5},
               {{2880, 0, 5760, 1620}, 2880, 1620, 1920, 0, 1.5}});
    }
};

TEST_F(KdeTwoAtOneAndAHalf, TheSecondOutputsShotIsCutRight) { shotByDrag(1); }
TEST_F(KdeTwoAtOneAndAHalf, MarkupSpotsOnTheSecondOutput) { markupByHand(1); }

class GnomeScaleTwoAndOne : public DesktopTest {
protected:
    // Mutter's logical layout (scale-monitor-framebuffer): a 1920x1080
    // monitor at scale 2 (960x540 logical) left of one at scale 1; the
    // desktop's picture is drawn at scale 2, 5760x2160.
    static void SetUpTestSuite() {
        start("gnome", {"1920x1080@2", "1920x1080"},
              {{{0, 0, 1920, 1080}, 1920, 1080, 0, 0, 2},
               {{1920, 0, 5760, 2160}, 1920, 1080, 960, 0, 1}});
    }
};

TEST_F(GnomeScaleTwoAndOne, TheScaleOneMonitorsShotIsCutRight) { shotByDrag(1); }
TEST_F(GnomeScaleTwoAndOne, MarkupSpotsOnTheScaleTwoMonitor) { markupByHand(0); }

}  // namespace
