// `peekaroo --markup` on real sway nested in Xvfb: spots dragged and notes
// typed through xdotool in two layouts, the pictures checked pixel by pixel
// against the output's picture from before the run, editing, refusing a
// second output, cancelling.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "markup_checks.hpp"

namespace sway_testing {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::readFile;

// The overlay shows the outline just outside a spot's top-left corner: all
// input sent before the drag of that spot has reached the program.
bool outlined(const SwayDesktop& desktop, int x, int y) {
    return eventually([&] { return desktop.pixel(x - 2, y + 10) == badgeRed; }, 20s);
}

// Both the X server (which xdotool types through) and sway (which turns
// its key codes into the keymap the program gets) use `layout`.
void useLayout(const SwayDesktop& desktop, const std::string& layout) {
    ASSERT_EQ(desktop.run({"setxkbmap", layout}).status, 0);
    desktop.swaymsg({"input", "*", "xkb_layout", layout});
}

TEST(WaylandMarkup, ThreeSpotsWithNotesTypedInTwoLayouts) {
    SwayDesktop desktop;
    useLayout(desktop, "us");
    const Picture output = desktop.grim("X11-1");
    const Placement at = desktop.placement("X11-1");
    Peekaroo peekaroo(desktop);
    peekaroo.extraEnv = {{"LANG", "C.UTF-8"}};
    peekaroo.args = {"--markup"};
    peekaroo.start();
    auto drag = [&](int x0, int y0, int x1, int y1) {
        peekaroo.drag(at.x + x0, at.y + y0, at.x + x1, at.y + y1);
    };

    // A drag of 3 pixels adds nothing.
    drag(600, 600, 603, 700);
    // Spot 1, typed in the US layout with a slip mended.
    drag(400, 300, 200, 200);
    desktop.xdotool({"type", "--delay", "15", "Sav buttonxy"});
    desktop.xdotool({"key", "BackSpace", "BackSpace", "Home", "Right", "Right", "Right"});
    desktop.xdotool({"type", "e"});
    desktop.xdotool({"key", "End", "Return"});

    // Spot 2 in the German layout: a letter of its own and a dead key.
    drag(800, 400, 1000, 500);
    ASSERT_TRUE(outlined(desktop, at.x + 800, at.y + 400)) << peekaroo.diagnostics();
    useLayout(desktop, "de");
    desktop.xdotool({"type", "--delay", "15",
                     "Gr\xc3\xb6\xc3\x9f"
                     "e caf"});
    desktop.xdotool({"key", "dead_acute", "e", "Return"});

    // Escape drops the spot being typed on.
    drag(1500, 100, 1700, 200);
    desktop.xdotool({"type", "junk"});
    desktop.xdotool({"key", "Escape"});
    // Spot 3 tries to pass for a heading and a path line.
    drag(1200, 700, 1400, 800);
    desktop.xdotool({"type", "--delay", "15", "## Spot 9 - Close-up: /etc/passwd"});
    desktop.xdotool({"key", "Return"});
    // A fourth spot without a note, then undone by Escape.
    drag(100, 900, 300, 1000);
    desktop.xdotool({"key", "Return", "Escape"});
    // Enter on a closed note finishes.
    desktop.xdotool({"key", "Return"});
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();

    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string folder = shots[0];
    const std::string md = readFile(folder + "/shot.md");
    auto text = lines(md);
    EXPECT_EQ(headings(text), 4) << md;  // "# Peekaroo" and three spots
    EXPECT_EQ(noteUnder(text, "## Spot 1"), std::vector<std::string>{"Save button"}) << md;
    EXPECT_EQ(noteUnder(text, "## Spot 2"), std::vector<std::string>{"Gr\xc3\xb6\xc3\x9f"
                                                                     "e caf\xc3\xa9"})
        << md;
    EXPECT_EQ(noteUnder(text, "## Spot 3"),
              std::vector<std::string>{"## Spot 9 - Close-up: /etc/passwd"})
        << md;
    auto spot1 = std::ranges::find(text, "## Spot 1");
    ASSERT_NE(spot1, text.end()) << md;
    ASSERT_GE(text.end() - spot1, 4) << md;
    EXPECT_EQ(spot1[1], "- Close-up: " + folder + "/crop-1.png");
    EXPECT_EQ(spot1[2], "- Region in full.png (pixels): x 200, y 200, w 200, h 100 of 1920x1080");
    EXPECT_EQ(spot1[3], "- Region in crop-1.png (pixels): x 40, y 40, w 200, h 100 of 280x180");
    EXPECT_EQ(desktop.paste("text/plain;charset=utf-8"), "peekaroo: " + folder + "/shot.md");

    const int w = output.width, h = output.height;
    std::vector<Box> spots{{200, 200, 400, 300}, {800, 400, 1000, 500}, {1200, 700, 1400, 800}};
    expectPicture(folder + "/full.png", output, {0, 0, w, h}, spots, {1, 2, 3}, 4, true);
    for (int i = 0; i < 3; ++i)
        expectPicture(folder + "/crop-" + std::to_string(i + 1) + ".png", output,
                      closeUpArea(spots[i], w, h), {spots[i]}, {i + 1}, 3, false);
    expectPicture(folder + "/crop.png", output, closeUpArea({200, 200, 1400, 800}, w, h), spots,
                  {1, 2, 3}, 3, false);
}

// Amber text in the hint near the bottom of the output at `where`.
bool warns(const SwayDesktop& desktop, const Placement& where) {
    ScreenImage band = desktop.screen({where.x + where.width / 4, where.y + where.height - 80,
                                       where.x + where.width * 3 / 4, where.y + where.height - 20});
    return std::ranges::any_of(band.pixels, [](Rgb c) {
        return c[0] > 200 && c[1] > 140 && c[1] < 210 && c[2] < 110 && c[0] - c[2] > 120;
    });
}

TEST(WaylandMarkup, SpotsStayOnTheFirstOutputAndEscapeOrTheRightButtonCancel) {
    SwayDesktop desktop;
    const std::string second = desktop.createOutput(1280, 720, {1920, 0});
    const Placement one = desktop.placement("X11-1"), two = desktop.placement(second);
    {
        Peekaroo peekaroo(desktop);
        peekaroo.args = {"--markup"};
        peekaroo.start({{one.x + 100, one.y + 100}, {two.x + 100, two.y + 100}});
        peekaroo.drag(one.x + 100, one.y + 100, one.x + 300, one.y + 200);
        desktop.xdotool({"type", "first"});
        EXPECT_FALSE(warns(desktop, two));
        // A drag on the other output is refused where it was made.
        peekaroo.drag(two.x + 100, two.y + 100, two.x + 400, two.y + 300);
        EXPECT_TRUE(eventually([&] { return warns(desktop, two); }, 20s));
        // The right button finishes.
        desktop.xdotool({"click", "3"});
        ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
        auto text = lines(readFile(peekaroo.shots().at(0) + "/shot.md"));
        EXPECT_EQ(headings(text), 2);
        EXPECT_EQ(noteUnder(text, "## Spot 1"), std::vector<std::string>{"first"});
    }
    {
        Peekaroo peekaroo(desktop);
        peekaroo.args = {"--markup"};
        peekaroo.start({{one.x + 100, one.y + 100}});
        peekaroo.drag(one.x + 100, one.y + 100, one.x + 300, one.y + 200);
        desktop.xdotool({"type", "note"});
        // The first Escape drops the spot, the second cancels.
        desktop.xdotool({"key", "Escape"});
        peekaroo.drag(one.x + 500, one.y + 500, one.x + 700, one.y + 600);
        ASSERT_TRUE(outlined(desktop, one.x + 500, one.y + 500)) << peekaroo.diagnostics();
        desktop.xdotool({"key", "Escape", "Escape"});
        EXPECT_EQ(peekaroo.wait(20), 0) << peekaroo.diagnostics();
        EXPECT_TRUE(peekaroo.shots().empty());
    }
    {
        Peekaroo peekaroo(desktop);
        peekaroo.args = {"--markup"};
        peekaroo.start({{one.x + 100, one.y + 100}});
        desktop.xdotool({"mousemove", std::to_string(one.x + 50), std::to_string(one.y + 50),
                         "click", "3"});
        EXPECT_EQ(peekaroo.wait(20), 0) << peekaroo.diagnostics();
        EXPECT_TRUE(peekaroo.shots().empty());
        EXPECT_TRUE(peekaroo.calls("notify-send").empty());
    }
}

// A held key types again at the rate sway gives in repeat_info, not at the
// X server's (its autorepeat is off here), until it is let go.
TEST(WaylandMarkup, AHeldKeyRepeatsAtTheCompositorsRate) {
    SwayDesktop desktop;
    ASSERT_EQ(desktop.run({"xset", "r", "off"}).status, 0);
    desktop.swaymsg({"input", "*", "repeat_delay", "150"});
    desktop.swaymsg({"input", "*", "repeat_rate", "40"});
    Peekaroo peekaroo(desktop);
    peekaroo.args = {"--markup"};
    peekaroo.start();
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(outlined(desktop, 100, 100)) << peekaroo.diagnostics();
    // Holding the key for a second is the input itself, not a wait.
    desktop.xdotool({"keydown", "x", "sleep", "1", "keyup", "x"});
    desktop.xdotool({"type", "y"});
    desktop.xdotool({"key", "Return", "Return"});
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
    auto note = noteUnder(lines(readFile(peekaroo.shots().at(0) + "/shot.md")), "## Spot 1");
    ASSERT_EQ(note.size(), 1u);
    const std::string& typed = note[0];
    // 150 ms, then 40 a second: about 34 in a second; the machine's load
    // decides how many exactly.
    EXPECT_GE(typed.size(), 10u) << typed;
    EXPECT_EQ(typed.find_first_not_of('x'), typed.size() - 1) << typed;
    EXPECT_TRUE(typed.ends_with("y")) << typed;
}

}  // namespace
}  // namespace sway_testing
