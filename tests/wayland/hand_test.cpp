// The Wayland mode on nested sway driven like a quick hand: a virtual pointer
// and keyboard on sway's own seat, whose press, motions and release reach the
// program in one batch, and which can cross from one output to another in the
// middle of a drag.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sway_desktop.hpp"

namespace sway_testing {
namespace {

using testing_support::eventually;
using testing_support::writeFile;

std::string move(double x, double y) {
    return SwayDesktop::moveTo(x, y);
}

// The overlay shows `selection` (none: the picture dimmed) over `before`.
::testing::AssertionResult overlayShows(const SwayDesktop& desktop, const ScreenImage& before,
                                        Rectangle selection) {
    std::string wrong;
    if (eventually([&] {
            wrong = compareOverlay(before, desktop.screen(before.area), selection);
            return wrong.empty();
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong;
}

// The X server's pixels as a picture (grim cuts an output to its logical
// size times the scale, a row or column short on these outputs; the nested
// window shows every pixel).
Picture pictureOf(const ScreenImage& image) {
    Picture p = Picture::make(image.area.width(), image.area.height());
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const Rgb c = image.at(image.area.x0 + x, image.area.y0 + y);
            std::uint8_t* px = p.row(y) + 4 * x;
            px[0] = std::uint8_t(c[0]);
            px[1] = std::uint8_t(c[1]);
            px[2] = std::uint8_t(c[2]);
            px[3] = 255;
        }
    return p;
}

// The desktop itself under a few points: a run's overlay may stay on screen
// a moment after the run ends or hands the shot on, and the next run must
// not take it for the desktop.
class ClearDesktop {
public:
    ClearDesktop(const SwayDesktop& desktop, std::vector<std::pair<int, int>> points)
        : desktop_(desktop), points_(std::move(points)) {
        for (auto [x, y] : points_) colours_.push_back(desktop.pixel(x, y));
    }
    void wait() const {
        ASSERT_TRUE(eventually([&] {
            for (std::size_t i = 0; i < points_.size(); ++i)
                if (desktop_.pixel(points_[i].first, points_[i].second) != colours_[i]) return false;
            return true;
        })) << "the last overlay stays on screen";
    }

private:
    const SwayDesktop& desktop_;
    std::vector<std::pair<int, int>> points_;
    std::vector<Rgb> colours_;
};

// The one shot of a run, once it is written.
std::string theShot(Peekaroo& peekaroo) {
    if (!peekaroo.waitCopied(1)) return "no shot: " + peekaroo.diagnostics();
    auto shots = peekaroo.shots();
    return shots.size() == 1 ? shots[0] : "not one shot but " + std::to_string(shots.size());
}

TEST(WaylandHand, DragsAndCancelsWithAPointerAndKeyboardOfItsOwn) {
    SwayDesktop desktop;
    const Picture output = desktop.grim("X11-1");
    const ClearDesktop clear(desktop, {{100, 100}});
    {
        Peekaroo peekaroo(desktop);
        peekaroo.start();
        peekaroo.handDrag(300, 200, 700, 500);
        ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
        auto shots = peekaroo.shots();
        ASSERT_EQ(shots.size(), 1u);
        EXPECT_EQ(lineStarting(shots[0], regionPrefix), regionLine(300, 200, 400, 300, 1920, 1080));
        expectPictures(shots[0], output, {300, 200, 700, 500});
    }
    clear.wait();
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    desktop.input({SwayDesktop::moveTo(400, 400), "key 1"});
    EXPECT_EQ(peekaroo.wait(10), 0) << peekaroo.diagnostics();
    EXPECT_TRUE(peekaroo.shots().empty());
    EXPECT_TRUE(peekaroo.standIns().calls().empty()) << peekaroo.diagnostics();
}

TEST(WaylandHand, TheReleaseSettlesTheSelectionWhateverFollowsInTheSameBatch) {
    SwayDesktop desktop;
    const Picture output = desktop.grim("X11-1");
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    // The hand goes on moving and presses the right button after letting go,
    // all before the program reads a thing.
    desktop.input({move(200, 200), "down", move(300, 300), move(400, 400), "up", move(600, 600),
                   move(700, 650), "down right", "up right"});
    const std::string shot = theShot(peekaroo);
    EXPECT_EQ(lineStarting(shot, regionPrefix), regionLine(200, 200, 200, 200, 1920, 1080));
    expectPictures(shot, output, {200, 200, 400, 400});
}

TEST(WaylandHand, ADragStaysOnTheOutputWhereItBegan) {
    SwayDesktop desktop;
    const std::string second = desktop.createOutput(1280, 720, {1920, 0});
    // In sway's layout as on the X screen (sway moved the first aside).
    desktop.swaymsg({"output", "X11-1", "position", "0", "0"});
    const Picture first = desktop.grim("X11-1");
    const ClearDesktop clear(desktop, {{100, 100}, {2000, 100}});
    {
        // Across the edge and released on the other output: the outline
        // stops at the edge, and the shot is of the output the drag began on,
        // as the overlay showed it.
        const ScreenImage left = desktop.screen({1400, 200, 1920, 700});
        const ScreenImage right = desktop.screen({1920, 0, 2400, 700});
        Peekaroo peekaroo(desktop);
        peekaroo.start({{100, 100}, {2000, 100}});
        desktop.input({move(1500, 300), "down", move(1700, 400), move(1850, 450), move(2100, 500)});
        EXPECT_TRUE(overlayShows(desktop, left, {1500, 300, 1920, 500}));
        EXPECT_TRUE(overlayShows(desktop, right, {}));
        desktop.input({"up"});
        const std::string shot = theShot(peekaroo);
        EXPECT_EQ(lineStarting(shot, regionPrefix), regionLine(1500, 300, 420, 200, 1920, 1080));
        expectPictures(shot, first, {1500, 300, 1920, 500});
    }
    // The same in one batch, and from the second output back over the first.
    clear.wait();
    Peekaroo peekaroo(desktop);
    peekaroo.start({{100, 100}, {2000, 100}});
    peekaroo.handDrag(2300, 600, 1600, 200);
    const std::string shot = theShot(peekaroo);
    EXPECT_EQ(lineStarting(shot, regionPrefix), regionLine(0, 200, 380, 400, 1280, 720));
    expectPictures(shot, desktop.grim(second), {0, 200, 380, 600});
}

// The pointer goes no further than the output's last logical unit; there it
// stands for the far edge, so the last column and row can be selected.
TEST(WaylandHand, SelectsTheLastColumnAndRow) {
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(std::string("scale ") + scale);
        SwayDesktop desktop({.mode = "1920x1080", .scale = scale});
        const double k = std::stod(scale);
        const Picture output = desktop.grim("X11-1");
        Peekaroo peekaroo(desktop);
        peekaroo.start();
        peekaroo.handDrag(1800 / k, 1000 / k, 5000, 5000);
        const std::string shot = theShot(peekaroo);
        EXPECT_EQ(lineStarting(shot, regionPrefix), regionLine(1800, 1000, 120, 80, 1920, 1080));
        expectPictures(shot, output, {1800, 1000, 1920, 1080});
    }
}

// Laptop panels at fractional scales whose logical size sway cuts short: the
// overlay meets the output pixel for pixel (no stretch, no undimmed last row
// or column), the selection is where the pointer was, and the last column
// and row can be selected.
TEST(WaylandHand, MeetsOddFractionalOutputsPixelForPixel) {
    struct Case {
        const char* mode;
        const char* scale;
        int width, height;
    };
    for (const Case c : {Case{"2256x1504", "1.5", 2256, 1504}, Case{"2880x1800", "1.75", 2880, 1800}}) {
        SCOPED_TRACE(std::string(c.mode) + " at " + c.scale);
        SwayDesktop desktop({.mode = c.mode, .scale = c.scale});
        const double s = std::stod(c.scale);
        const ScreenImage before = desktop.screen({0, 0, c.width, c.height});
        ASSERT_FALSE(before.empty());
        const Picture output = pictureOf(before);
        const ClearDesktop clear(desktop, {{100, 100}});
        {
            Peekaroo peekaroo(desktop);
            peekaroo.start();
            EXPECT_TRUE(overlayShows(desktop, before, {}));
            // Pixel positions through the logical units the pointer moves in.
            const Rectangle selection = {301, 201, 1101, 603};
            desktop.input({move(selection.x0 / s, selection.y0 / s), "down", move(700 / s, 400 / s),
                           move(selection.x1 / s, selection.y1 / s)});
            EXPECT_TRUE(overlayShows(desktop, before, selection));
            desktop.input({"up"});
            // (full.png is shrunk to 2000 pixels here: its region line is too.)
            expectPictures(theShot(peekaroo), output, selection);
        }
        clear.wait();
        Peekaroo peekaroo(desktop);
        peekaroo.start();
        peekaroo.handDrag(2000 / s, 1300 / s, 5000, 5000);
        expectPictures(theShot(peekaroo), output, {2000, 1300, c.width, c.height});
    }
}

// The us keymap with every Escape keysym taken out.
std::string keymapWithoutEscape() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{};
    names.layout = "us";
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    std::string result = text ? text : "";
    std::free(text);
    xkb_keymap_unref(keymap);
    for (std::size_t at; (at = result.find("Escape")) != std::string::npos;)
        result.replace(at, 6, "NoSymbol");
    // It must still be a keymap.
    xkb_keymap* check = xkb_keymap_new_from_string(context, result.c_str(),
                                                   XKB_KEYMAP_FORMAT_TEXT_V1,
                                                   XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!check) result.clear();
    xkb_keymap_unref(check);
    xkb_context_unref(context);
    return result;
}

// Escape by its meaning: the key that types Escape in the keymap sway hands
// out cancels, whichever key that is.
TEST(WaylandHand, TheKeyThatTypesEscapeCancels) {
    SwayDesktop desktop;
    TempDir dir;
    const std::string noEscape = keymapWithoutEscape();
    ASSERT_FALSE(noEscape.empty());
    writeFile(dir / "no-escape.xkb", noEscape, 0644);
    constexpr int esc = 1, capsLock = 58;
    struct Case {
        std::string keymap;
        int key;
        bool cancels;
    };
    const Case cases[] = {
        {"keymap us", esc, true},
        {"keymap us", capsLock, false},
        {"keymap us caps:escape", capsLock, true},
        {"keymap us caps:swapescape", capsLock, true},
        {"keymap us caps:swapescape", esc, false},
        // Nothing types Escape: the key labelled Esc still cancels.
        {"keymapfile " + (dir / "no-escape.xkb"), esc, true},
    };
    const ClearDesktop clear(desktop, {{100, 100}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keymap + ", key " + std::to_string(c.key));
        clear.wait();
        Peekaroo peekaroo(desktop);
        peekaroo.start();
        desktop.input({move(400, 400), c.keymap, "key " + std::to_string(c.key)});
        if (c.cancels) {
            EXPECT_EQ(peekaroo.wait(10), 0) << peekaroo.diagnostics();
            EXPECT_TRUE(peekaroo.shots().empty());
        } else {
            // The key went by; a drag still makes the shot.
            peekaroo.handDrag(500, 500, 600, 600);
            EXPECT_EQ(regionOf(theShot(peekaroo)), (Rectangle{500, 500, 600, 600}));
        }
    }
}

// The cursor the X server shows, which nested sway sets on its output's
// window: XFixes hands out its image.
struct CursorImage {
    int width = 0, height = 0, hotX = 0, hotY = 0;
    std::vector<std::uint32_t> argb;
    std::uint32_t at(int x, int y) const { return argb[std::size_t(y * width + x)]; }
};

CursorImage cursorImage(const std::string& display) {
    CursorImage result;
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(conn)) {
        std::free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr));
        auto* reply =
            xcb_xfixes_get_cursor_image_reply(conn, xcb_xfixes_get_cursor_image(conn), nullptr);
        if (reply) {
            result.width = reply->width;
            result.height = reply->height;
            result.hotX = reply->xhot;
            result.hotY = reply->yhot;
            const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
            result.argb.assign(pixels, pixels + result.width * result.height);
            std::free(reply);
        }
    }
    xcb_disconnect(conn);
    return result;
}

// Over the overlay the pointer is a crosshair whatever it wore before: the
// theme's in the size asked for at the output's scale, else a drawn one.
TEST(WaylandHand, ThePointerIsACrosshairOverTheOverlay) {
    struct Case {
        const char* scale;
        EnvChanges env;
        int size;   // of the image
        bool drawn;
    };
    const Case cases[] = {
        {"1", {{"XCURSOR_THEME", "Adwaita"}, {"XCURSOR_SIZE", "32"}}, 32, false},
        {"2", {{"XCURSOR_THEME", "Adwaita"}, {"XCURSOR_SIZE", "24"}}, 48, false},
        // No theme at all: the drawn one, an odd size so the centre is a pixel.
        {"1", {{"XCURSOR_PATH", "/nonexistent"}, {"XCURSOR_SIZE", "24"}}, 25, true},
        {"2", {{"XCURSOR_PATH", "/nonexistent"}}, 49, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("scale ") + c.scale + (c.drawn ? ", drawn" : ", theme"));
        SwayDesktop desktop({.mode = "1920x1080", .scale = c.scale});
        desktop.xdotool({"mousemove", "300", "300"});
        Peekaroo peekaroo(desktop);
        peekaroo.extraEnv = c.env;
        peekaroo.start();
        desktop.xdotool({"mousemove", "400", "400"});
        // The theme's crosshair has its hotspot in the middle, unlike the
        // arrow sway shows elsewhere.
        auto isCrosshair = [&](const CursorImage& image) {
            if (image.width != c.size || image.height != c.size) return false;
            if (!c.drawn)
                return std::abs(image.hotX - c.size / 2) <= c.size / 8 &&
                       std::abs(image.hotY - c.size / 2) <= c.size / 8;
            return image.hotX == c.size / 2 && image.hotY == c.size / 2 &&
                   image.at(c.size / 2, 1) == 0xFF000000u &&  // the upright bar
                   image.at(1, c.size / 2) == 0xFF000000u &&  // the crossbar
                   (image.at(1, 1) >> 24) == 0;               // clear between them
        };
        CursorImage image;
        EXPECT_TRUE(eventually([&] { return isCrosshair(image = cursorImage(desktop.display())); }))
            << "the cursor is " << image.width << "x" << image.height << " with its hotspot at "
            << image.hotX << "," << image.hotY;
        desktop.input({"key 1"});
        EXPECT_EQ(peekaroo.wait(10), 0);
    }
}

}  // namespace
}  // namespace sway_testing
