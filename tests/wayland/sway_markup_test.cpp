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
using testing_support::colourArea;
using testing_support::markedMismatches;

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
    // Beside the text, the close-up of every spot.
    EXPECT_TRUE(desktop.paste("image/png") == readFile(folder + "/crop.png"));

    const int w = output.width, h = output.height;
    std::vector<Box> spots{{200, 200, 400, 300}, {800, 400, 1000, 500}, {1200, 700, 1400, 800}};
    expectPicture(folder + "/full.png", output, {0, 0, w, h}, spots, {1, 2, 3}, 4, true);
    for (int i = 0; i < 3; ++i)
        expectPicture(folder + "/crop-" + std::to_string(i + 1) + ".png", output,
                      closeUpArea(spots[i], w, h), {spots[i]}, {i + 1}, 3, false);
    expectPicture(folder + "/crop.png", output, closeUpArea({200, 200, 1400, 800}, w, h), spots,
                  {1, 2, 3}, 3, false);
}

// ---- turned and scaled outputs

// The output's window shows the output's own pixels; the overlay as the user
// sees it, for sway's transform names (sway's "90" is wl_output's 270).
testing_support::PixelAt uprightView(const ScreenImage& panel, const std::string& turn) {
    const int w = panel.area.width(), h = panel.area.height();
    const int x0 = panel.area.x0, y0 = panel.area.y0;
    return [&panel, turn, w, h, x0, y0](int x, int y) {
        if (turn == "90") return panel.at(x0 + w - 1 - y, y0 + x);
        if (turn == "270") return panel.at(x0 + y, y0 + h - 1 - x);
        return panel.at(x0 + x, y0 + y);
    };
}

using testing_support::fieldBackground;
using testing_support::hintBackground;

// The region line of spot `n` in shot.md.
std::string spotLine(const std::vector<std::string>& text, int n, const std::string& prefix) {
    auto at = std::ranges::find(text, "## Spot " + std::to_string(n));
    for (; at != text.end(); ++at)
        if (at->starts_with(prefix)) return *at;
    return "(no " + prefix + " for spot " + std::to_string(n) + ")";
}

std::string regionText(const std::string& picture, Box r, int w, int h) {
    return "- Region in " + picture + " (pixels): x " + std::to_string(r.x0) + ", y " +
           std::to_string(r.y0) + ", w " + std::to_string(r.width()) + ", h " +
           std::to_string(r.height()) + " of " + std::to_string(w) + "x" + std::to_string(h);
}

// On outputs turned a quarter either way, at scale 2 and at 1.5: the spots
// land where the hand dragged them on the output as the user sees it; the
// overlay, which holds the output's own pixels, shows each outline, badge
// and note field where they belong, a field near the output's corner moved
// onto it; the pictures and regions written are those of the upright picture.
TEST(WaylandMarkup, TurnedAndScaledOutputsShowAndShootTheSpotsWhereTheyWereDragged) {
    struct Case {
        const char* scale;
        const char* transform;
        int width = 1920, height = 1080;  // the mode
    };
    // A panel at 1.5 too whose logical width sway cuts short, so that the
    // overlay's buffer is a column wider than the output (and full.png is
    // not shrunk).
    for (const Case c : {Case{"1", "90"}, Case{"1", "270"}, Case{"2", "normal"},
                         Case{"1.5", "normal"}, Case{"2", "90"}, Case{"1.5", "270"},
                         Case{"1.5", "normal", 1366, 768}}) {
        SCOPED_TRACE(std::string("scale ") + c.scale + ", transform " + c.transform + ", " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        SwayDesktop desktop({.mode = std::to_string(c.width) + "x" + std::to_string(c.height),
                             .scale = c.scale});
        const bool quarter = std::string(c.transform) != "normal";
        const int uw = quarter ? c.height : c.width, uh = quarter ? c.width : c.height;
        const double scale = std::stod(c.scale);
        if (quarter) {
            ASSERT_EQ(desktop.turn("X11-1", c.transform).width, uw);
        }
        const Placement at = desktop.placement("X11-1");
        const Rectangle window{at.x, at.y, at.x + at.width, at.y + at.height};
        // The output's pixels as its window shows them (grim's differ a little
        // where the logical size is cut short), upright.
        const ScreenImage before = desktop.screen(window);
        Picture output = Picture::make(uw, uh);
        {
            const auto view = uprightView(before, c.transform);
            for (int y = 0; y < uh; ++y)
                for (int x = 0; x < uw; ++x) {
                    const Rgb p = view(x, y);
                    std::uint8_t* out = output.row(y) + std::size_t(x) * 4;
                    out[0] = std::uint8_t(p[0]);
                    out[1] = std::uint8_t(p[1]);
                    out[2] = std::uint8_t(p[2]);
                    out[3] = 255;
                }
        }
        // Probes where the window shows whole blocks of one colour.
        std::vector<std::pair<int, int>> probes;
        {
            for (int y = window.y0 + 40; y < window.y1 - 40; y += 131)
                for (int x = window.x0 + 40; x < window.x1 - 40; x += 197) {
                    bool calm = true;
                    for (int d = -2; d <= 2 && calm; ++d)
                        calm = before.at(x + d, y) == before.at(x, y) &&
                               before.at(x, y + d) == before.at(x, y);
                    if (calm) probes.emplace_back(x, y);
                }
        }
        ASSERT_GE(probes.size(), 10u);

        Peekaroo peekaroo(desktop);
        peekaroo.args = {"--markup"};
        peekaroo.start(probes);
        // Upright picture pixels, all multiples of 6: whole logical units at
        // every scale here. Spot 1 dragged from its bottom right; spot 2 in
        // the output's bottom-right corner, where its note field has room
        // neither below nor to the right.
        auto six = [](int v) { return v / 6 * 6; };
        const Box one{300, 204, 600, 402},
            two{six(uw - 132), six(uh - 90), six(uw - 30), six(uh - 24)};
        auto handDrag = [&](int x0, int y0, int x1, int y1) {
            peekaroo.handDrag(x0 / scale, y0 / scale, x1 / scale, y1 / scale);
        };
        handDrag(one.x1, one.y1, one.x0, one.y0);
        desktop.input({"key 24", "key 37", "key 28"});  // "ok", Enter
        handDrag(two.x0, two.y0, two.x1, two.y1);
        desktop.input({"key 35", "key 23"});  // "hi", the field still open

        // The field of spot 1 below it, that of spot 2 above its badge and
        // inside the output's edges; the hint centred at the bottom. The
        // outline keeps its pixels; badges, fields and the hint are drawn at
        // the output's scale, to look as large as at scale 1 (a line of text
        // at 15 pixels and its padding make a field at least 27 high).
        auto scaled = [&](int pixels) { return testing_support::scaledLength(pixels, scale); };
        ScreenImage panel;
        std::vector<std::string> wrong;
        Box field1, field2, hint;
        auto overlayRight = [&] {
            panel = desktop.screen(window);
            const auto view = uprightView(panel, c.transform);
            const int ring = scaled(1);
            field1 = colourArea(view, uw, uh, {one.x0, one.y1 + 3 + scaled(4) + ring + 1},
                                fieldBackground, ring);
            const int above = two.y0 - 3 - scaled(20) - scaled(4);
            field2 = colourArea(view, uw, uh, {uw - scaled(4) - ring - 2, above - ring - 2},
                                fieldBackground, ring);
            hint = colourArea(view, uw, uh, {uw / 2, uh - scaled(24) - 2}, hintBackground, 0);
            wrong = markedMismatches({"overlay", uw, uh, view}, pixelsOf(output), {0, 0, uw, uh},
                                     {{one, two}, {1, 2}, 3, 82, {field1, field2, hint}, {}, scale});
            if (field1.x0 != one.x0 - 3 || field1.y0 != one.y1 + 3 + scaled(4) ||
                field1.width() < scaled(160) || field1.height() < scaled(27))
                wrong.push_back("field 1 at " + testing::PrintToString(field1));
            if (field2.x1 != uw - scaled(4) || field2.y1 != above || field2.width() < scaled(160) ||
                field2.height() != field1.height())
                wrong.push_back("field 2 at " + testing::PrintToString(field2));
            if (hint.y1 != uh - scaled(24) || std::abs(hint.x0 + hint.x1 - uw) > 1 ||
                hint.width() < scaled(100) || hint.height() != field1.height())
                wrong.push_back("the hint at " + testing::PrintToString(hint));
            for (Box f : {field1, field2})
                if (view(f.x0, (f.y0 + f.y1) / 2) != badgeRed || view(f.x1 - 1, f.y0) != badgeRed)
                    wrong.push_back("no outline round the field at " + testing::PrintToString(f));
            return wrong.empty();
        };
        EXPECT_TRUE(eventually(overlayRight, 20s)) << testing::PrintToString(wrong);

        desktop.input({"key 28", "key 28"});  // closes the note, then finishes
        ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
        auto shots = peekaroo.shots();
        ASSERT_EQ(shots.size(), 1u);
        const std::string folder = shots[0];
        const std::string md = readFile(folder + "/shot.md");
        auto text = lines(md);
        EXPECT_EQ(noteUnder(text, "## Spot 1"), std::vector<std::string>{"ok"}) << md;
        EXPECT_EQ(noteUnder(text, "## Spot 2"), std::vector<std::string>{"hi"}) << md;
        const std::vector<Box> spots{one, two};
        for (int i = 0; i < 2; ++i) {
            const Box crop = closeUpArea(spots[i], uw, uh);
            const std::string name = "crop-" + std::to_string(i + 1) + ".png";
            EXPECT_EQ(spotLine(text, i + 1, "- Region in full.png"),
                      regionText("full.png", spots[i], uw, uh));
            EXPECT_EQ(spotLine(text, i + 1, "- Region in " + name),
                      regionText(name,
                                 {spots[i].x0 - crop.x0, spots[i].y0 - crop.y0,
                                  spots[i].x1 - crop.x0, spots[i].y1 - crop.y0},
                                 crop.width(), crop.height()));
            expectPicture(folder + "/" + name, output, crop, {spots[i]}, {i + 1}, 3, false);
        }
        expectPicture(folder + "/full.png", output, {0, 0, uw, uh}, spots, {1, 2}, 4, true);
        expectPicture(folder + "/crop.png", output, closeUpArea({one.x0, one.y0, two.x1, two.y1}, uw, uh),
                      spots, {1, 2}, 3, false);
    }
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
