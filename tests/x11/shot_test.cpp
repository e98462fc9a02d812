// Shots taken with the real program on a virtual desktop: the files, the
// clipboard, the feedback, cancelling, and the cut to one RandR monitor.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"

namespace x11_testing {
namespace {

using testing_support::readFile;
using Call = std::vector<std::string>;
using Size = std::pair<std::uint32_t, std::uint32_t>;

bool hasLine(const std::vector<std::string>& text, const std::string& line) {
    return std::find(text.begin(), text.end(), line) != text.end();
}

// The one line of shot.md that starts with `prefix`, or "".
std::string lineStarting(const std::string& folder, const std::string& prefix) {
    for (const auto& line : lines(readFile(folder + "/shot.md")))
        if (line.rfind(prefix, 0) == 0) return line;
    return {};
}

const std::string regionPrefix = "- Region in full.png (pixels): ";

TEST(X11Shot, WritesTheShotAndServesItsPathOnTheClipboard) {
    Desktop desktop;
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    EXPECT_EQ(peekaroo.calls("notify-send").at(0),
              testing_support::notifyCall("Peekaroo is running",
                                          "Press Ctrl + Shift + 1, drag, paste the path."));

    // Over the terminal, right to left and bottom to top.
    peekaroo.startShot();
    peekaroo.drag(400, 300, 200, 200);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    EXPECT_FALSE(desktop.overlayShown());

    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string folder = shots[0];
    EXPECT_EQ(pngSize(folder + "/full.png"), (Size{1920, 1080}));
    EXPECT_EQ(pngSize(folder + "/crop.png"), (Size{280, 180}));  // 200 x 100 and 40 round it
    auto text = lines(readFile(folder + "/shot.md"));
    EXPECT_TRUE(hasLine(text, "- App: xterm")) << readFile(folder + "/shot.md");
    EXPECT_TRUE(hasLine(text, "- Window: " + terminalTitle));
    EXPECT_TRUE(hasLine(text, regionPrefix + "x 200, y 200, w 200, h 100 of 1920x1080"));

    // A terminal asks for text and gets the path; a chat box in a browser
    // sees image/png and takes the close-up, byte for byte.
    const std::string pasted = "peekaroo: " + folder + "/shot.md";
    for (const char* target :
         {"UTF8_STRING", "STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"})
        EXPECT_EQ(peekaroo.clipboard(target), pasted) << target;
    EXPECT_EQ(peekaroo.clipboard("TARGETS"),
              "TARGETS\nUTF8_STRING\nSTRING\nTEXT\ntext/plain\ntext/plain;charset=utf-8\n"
              "image/png\n");
    const std::string closeUp = readFile(folder + "/crop.png");
    ASSERT_FALSE(closeUp.empty());
    EXPECT_EQ(peekaroo.clipboard("image/png"), closeUp);
    int status = 0;
    peekaroo.clipboard("text/html", &status);
    EXPECT_EQ(status, 1);

    EXPECT_EQ(peekaroo.calls("notify-send").back(),
              testing_support::notifyCall("Peekaroo", "Copied. Paste it into the chat.", true));
    EXPECT_EQ(peekaroo.calls("paplay"),
              (std::vector<Call>{{"paplay", peekaroo.runtime() + "/peekaroo-tink.wav"}}));

    // A second shot takes the clipboard over with its own path; with
    // clipboardImage off, the text alone.
    testing_support::writeFile(peekaroo.home() + "/.config/Peekaroo/settings.json",
                               R"({"readText": false, "clipboardImage": false})", 0600);
    peekaroo.startShot();
    peekaroo.drag(250, 220, 330, 280);
    ASSERT_TRUE(peekaroo.waitCopied(2));
    shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 2u);
    std::string second = shots[0] == folder ? shots[1] : shots[0];
    EXPECT_EQ(peekaroo.clipboard("UTF8_STRING"), "peekaroo: " + second + "/shot.md");
    EXPECT_EQ(peekaroo.clipboard("STRING"), "peekaroo: " + second + "/shot.md");
    EXPECT_EQ(peekaroo.clipboard("TARGETS"),
              "TARGETS\nUTF8_STRING\nSTRING\nTEXT\ntext/plain\ntext/plain;charset=utf-8\n");
    peekaroo.clipboard("image/png", &status);
    EXPECT_EQ(status, 1);
}

// A close-up of fine detail is megabytes: it goes by INCR, in parts, and
// arrives whole; the waiting program keeps no hold on the file afterwards.
TEST(X11Shot, ServesALargeCloseUpInPartsAndLetsGoOfTheFile) {
    Desktop desktop({.windowManager = false, .terminal = false});
    // Noise no PNG can shrink, on the root, where the freeze reads it.
    constexpr int width = 1000, height = 700;
    std::vector<std::uint8_t> noise(std::size_t(width) * height * 4);
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : noise) {
        state = state * 1664525u + 1013904223u;
        byte = std::uint8_t(state >> 24);
    }
    xcb_connection_t* c = desktop.conn();
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, desktop.root(), 0, nullptr);
    for (int y = 0; y < height; y += 10)
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, desktop.root(), gc, width, 10, 100,
                      std::int16_t(100 + y), 0, 24, std::uint32_t(width * 10 * 4),
                      &noise[std::size_t(y) * width * 4]);
    xcb_free_gc(c, gc);
    ::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    peekaroo.startShot();
    peekaroo.drag(100, 100, 100 + width, 100 + height);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string closeUp = readFile(shots[0] + "/crop.png");
    ASSERT_GT(closeUp.size(), std::size_t(1) << 20) << "the close-up fits in one part";
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(peekaroo.clipboard("image/png"), closeUp) << "round " << round;
    // Pasting takes no descriptor of the file along.
    const std::string fds = "/proc/" + std::to_string(peekaroo.pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec).filename(), "crop.png");
    }
    EXPECT_EQ(peekaroo.err(), "");
}

// Red, green and blue of one pixel of a server image.
std::array<int, 3> colour(const std::vector<std::uint8_t>& image, int width, int x, int y) {
    const std::uint8_t* p = image.data() + (std::size_t(y) * std::size_t(width) + x) * 4;
    return {p[2], p[1], p[0]};
}

std::array<int, 3> dimmed(std::array<int, 3> c) {
    return {c[0] * 82 / 100, c[1] * 82 / 100, c[2] * 82 / 100};
}

// With the server's shared memory the picture goes both ways through it;
// without (a remote display), through the socket.
void showsTheSelectionBrightInARedOutlineOnTheDimmedScreen(bool sharedMemory) {
    Desktop desktop({.sharedMemory = sharedMemory});
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    auto before = desktop.screenImage();
    ASSERT_FALSE(before.empty());

    peekaroo.startShot();
    desktop.xdotool({"mousemove", "200", "200", "mousedown", "1", "mousemove", "400", "300"});
    const int w = desktop.width();
    // Samples across the terminal's edges and text, inside and outside.
    struct Sample {
        int x, y;
        enum { bright, dim, red } look;
    };
    const Sample samples[] = {
        {200, 200, Sample::bright}, {399, 299, Sample::bright}, {300, 250, Sample::bright},
        {199, 250, Sample::red},    {197, 250, Sample::red},    {300, 302, Sample::red},
        {402, 197, Sample::red},    {196, 250, Sample::dim},    {403, 250, Sample::dim},
        {300, 150, Sample::dim},    {50, 50, Sample::dim},      {1900, 1000, Sample::dim},
    };
    // True once every sample of the screen looks as the table says.
    auto showing = [&](std::span<const Sample> table) {
        return [&, table] {
            auto now = desktop.screenImage();
            if (now.size() != before.size()) return false;
            for (const Sample& s : table) {
                auto was = colour(before, w, s.x, s.y);
                auto want = s.look == Sample::bright ? was
                            : s.look == Sample::dim  ? dimmed(was)
                                                     : std::array<int, 3>{255, 45, 85};
                if (colour(now, w, s.x, s.y) != want) return false;
            }
            return true;
        };
    };
    EXPECT_TRUE(testing_support::eventually(showing(samples), std::chrono::seconds(10)));

    // Shrinking the selection dims again what was bright and what was the
    // outline a moment ago.
    desktop.xdotool({"mousemove", "350", "270"});
    const Sample shrunk[] = {
        {200, 200, Sample::bright}, {349, 269, Sample::bright}, {351, 250, Sample::red},
        {380, 250, Sample::dim},    {300, 290, Sample::dim},    {402, 197, Sample::dim},
        {300, 302, Sample::dim},    {399, 299, Sample::dim},
    };
    EXPECT_TRUE(testing_support::eventually(showing(shrunk), std::chrono::seconds(10)));
    desktop.xdotool({"mouseup", "1"});
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
}

TEST(X11Shot, ShowsTheSelectionBrightInARedOutlineOnTheDimmedScreen) {
    showsTheSelectionBrightInARedOutlineOnTheDimmedScreen(true);
}

TEST(X11Shot, ShowsTheSameWithoutSharedMemory) {
    showsTheSelectionBrightInARedOutlineOnTheDimmedScreen(false);
}

TEST(X11Shot, CancelsAndDropsDragsUnderFourPixels) {
    Desktop desktop;
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();

    peekaroo.startShot();
    peekaroo.key("Escape");
    ASSERT_TRUE(desktop.waitOverlay(false));

    // The right button cancels the shot, not only the drag; the left
    // button's later release finds nothing to finish.
    peekaroo.startShot();
    desktop.xdotool(
        {"mousemove", "600", "600", "mousedown", "1", "mousemove", "700", "700", "click", "3"});
    ASSERT_TRUE(desktop.waitOverlay(false));
    desktop.xdotool({"mouseup", "1"});

    // The hotkey again, while shown.
    peekaroo.startShot();
    peekaroo.key("ctrl+shift+1");
    ASSERT_TRUE(desktop.waitOverlay(false));

    peekaroo.startShot();
    peekaroo.drag(500, 500, 503, 600);
    ASSERT_TRUE(desktop.waitOverlay(false));

    // Another key leaves the shot alone, and exactly 4 x 4 is enough. Events
    // are handled in order, so once this shot is written every earlier one
    // has been dealt with.
    peekaroo.startShot();
    peekaroo.key("q");
    peekaroo.drag(500, 500, 504, 504);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(lineStarting(shots[0], regionPrefix),
              regionPrefix + "x 500, y 500, w 4, h 4 of 1920x1080");
    // The start and the one shot; the cancels and the small drag said nothing.
    EXPECT_EQ(peekaroo.calls("notify-send").size(), 2u);
    EXPECT_EQ(peekaroo.err(), "");
}

// The user must see what will be written: a drag that crosses onto the next
// monitor stops at the edge of the one where it began, on the overlay and in
// the shot alike.
TEST(X11Shot, ADragKeepsToTheMonitorWhereItBegan) {
    Desktop desktop;
    ASSERT_EQ(
        desktop.run({"xrandr", "--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}).status,
        0);
    ASSERT_EQ(
        desktop.run({"xrandr", "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}).status,
        0);
    ASSERT_EQ(desktop.run({"xsetroot", "-solid", "#3366cc"}).status, 0);
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    auto pixel = [&](const std::vector<std::uint8_t>& image, int x, int y) {
        std::size_t at = (std::size_t(y) * std::size_t(desktop.width()) + std::size_t(x)) * 4;
        return std::array<int, 3>{image[at + 2], image[at + 1], image[at]};
    };
    const auto undimmed = pixel(desktop.screenImage(), 1030, 350);

    // Begun on the left monitor, with most of it (and its centre) on the right.
    peekaroo.startShot();
    // The mapped overlay shows the screen as it was until the dimmed picture
    // is drawn into it.
    ASSERT_TRUE(testing_support::eventually([&] { return pixel(desktop.screenImage(), 1030, 350) != undimmed; }))
        << "the dimmed picture never showed";
    desktop.xdotool({"mousemove", "900", "300", "mousedown", "1", "mousemove", "1100", "400"});
    ASSERT_TRUE(testing_support::eventually([&] { return pixel(desktop.screenImage(), 930, 350) == undimmed; }))
        << "the selection on the left monitor never showed";
    EXPECT_NE(pixel(desktop.screenImage(), 1030, 350), undimmed)
        << "the selection reached onto the right monitor";
    desktop.xdotool({"mouseup", "1"});

    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(pngSize(shots[0] + "/full.png"), (Size{960, 1080}));
    EXPECT_EQ(lineStarting(shots[0], regionPrefix),
              regionPrefix + "x 900, y 300, w 60, h 100 of 960x1080");

    // Begun on the right monitor and dragged back across: the right one.
    peekaroo.startShot();
    peekaroo.drag(1000, 300, 700, 400);
    ASSERT_TRUE(peekaroo.waitCopied(2)) << peekaroo.err();
    shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(lineStarting(shots[1], regionPrefix),
              regionPrefix + "x 0, y 300, w 40, h 100 of 960x1080");
}

// The overlay keeps the screen as it was frozen while RandR changes it under
// the shot; the next shot takes the screen as it is then.
TEST(X11Shot, MonitorsChangingUnderTheOverlayLeaveTheShotWhole) {
    Desktop desktop({.terminal = false});
    auto xrandr = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xrandr");
        return desktop.run(args).status;
    };
    ASSERT_EQ(xrandr({"--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}), 0);
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    struct Step {
        const char* what;
        std::vector<std::vector<std::string>> changes;  // xrandr calls, overlay up
        int x0, y0, x1, y1;
        std::string region;
    };
    const Step steps[] = {
        {"the right monitor unplugged, the screen shrunk",
         {{"--delmonitor", "RIGHT"}, {"--fb", "960x1080"}},
         100,
         100,
         300,
         200,
         "x 100, y 100, w 200, h 100 of 960x1080"},
        {"shot on the smaller screen",
         {},
         600,
         500,
         700,
         600,
         "x 600, y 500, w 100, h 100 of 960x1080"},
        {"a monitor plugged in on the right, the screen grown",
         {{"--fb", "1600x1080"}, {"--setmonitor", "RIGHT", "640/169x1080/286+960+0", "none"}},
         300,
         300,
         400,
         400,
         "x 300, y 300, w 100, h 100 of 960x1080"},
        {"shot on the new monitor",
         {},
         1000,
         200,
         1100,
         300,
         "x 40, y 200, w 100, h 100 of 640x1080"},
    };
    std::size_t taken = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        peekaroo.startShot();
        for (const auto& change : step.changes) xrandr(change);
        peekaroo.drag(step.x0, step.y0, step.x1, step.y1);
        ASSERT_TRUE(peekaroo.waitCopied(++taken)) << peekaroo.err();
        auto shots = peekaroo.shots();
        ASSERT_EQ(shots.size(), taken);
        EXPECT_EQ(lineStarting(shots.back(), regionPrefix), regionPrefix + step.region);
    }
    EXPECT_EQ(peekaroo.err(), "");
    EXPECT_TRUE(peekaroo.process().running());
}

// A monitor unplugged while the screen is being read shrinks it under the
// program's requests. The shrink lands at staggered moments after the
// hotkey, so that some fall inside the reading of a 4K screen.
TEST(X11Shot, AScreenShrunkWhileItIsReadIsStillFrozen) {
    Desktop desktop({.screen = "3840x2160x24", .windowManager = false, .terminal = false});
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    auto rootSize = [&] {
        auto g = xcb_get_geometry_reply(desktop.conn(),
                                        xcb_get_geometry(desktop.conn(), desktop.root()), nullptr);
        std::pair<int, int> size =
            g ? std::pair<int, int>{g->width, g->height} : std::pair<int, int>{0, 0};
        std::free(g);
        return size;
    };
    for (int delay = 0; delay <= 150; delay += 10) {
        SCOPED_TRACE("shrunk " + std::to_string(delay) + " ms after the hotkey");
        desktop.run({"xrandr", "--fb", "3840x2160"});
        ASSERT_TRUE(testing_support::eventually([&] {
            return rootSize() == std::pair<int, int>{3840, 2160};
        }));
        peekaroo.key("ctrl+shift+1");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        desktop.run({"xrandr", "--fb", "1920x1080"});
        ASSERT_TRUE(desktop.waitOverlay(true)) << peekaroo.err();
        peekaroo.key("Escape");
        ASSERT_TRUE(desktop.waitOverlay(false));
    }
    // The last one goes on to a shot of the screen as it is now.
    peekaroo.startShot();
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    EXPECT_EQ(lineStarting(peekaroo.shots().back(), regionPrefix),
              regionPrefix + "x 100, y 100, w 200, h 100 of 1920x1080");
    EXPECT_EQ(peekaroo.calls("notify-send").size(), 2u);  // running, and the one shot
    EXPECT_EQ(peekaroo.err(), "");
}

TEST(X11Shot, TakesTrueColoursOnSixteenAndThirtyBitScreens) {
    struct Depth {
        std::string screen;
        int tolerance;  // a 5-bit channel is 8 steps of an 8-bit one apart
    };
    for (const Depth& d : {Depth{"640x480x16", 4}, Depth{"640x480x30", 1}}) {
        SCOPED_TRACE(d.screen);
        Desktop desktop({.screen = d.screen, .windowManager = false, .terminal = false});
        ASSERT_EQ(desktop.run({"xsetroot", "-solid", "#3366cc"}).status, 0);
        Peekaroo peekaroo(desktop);
        peekaroo.start();
        ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
        peekaroo.startShot();
        peekaroo.drag(100, 100, 300, 200);
        ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
        auto shots = peekaroo.shots();
        ASSERT_EQ(shots.size(), 1u);
        auto near = [&](std::array<int, 3> got, std::array<int, 3> want) {
            for (int i = 0; i < 3; ++i)
                if (std::abs(got[i] - want[i]) > d.tolerance) return false;
            return true;
        };
        const std::array<int, 3> root{0x33, 0x66, 0xcc};
        std::array<int, 3> inside = pngPixel(shots[0] + "/full.png", 200, 150);
        std::array<int, 3> outside = pngPixel(shots[0] + "/full.png", 500, 400);
        EXPECT_TRUE(near(inside, root)) << inside[0] << " " << inside[1] << " " << inside[2];
        EXPECT_TRUE(near(outside, {root[0] * 65 / 100, root[1] * 65 / 100, root[2] * 65 / 100}))
            << outside[0] << " " << outside[1] << " " << outside[2];
        EXPECT_EQ(peekaroo.err(), "");
    }
}

// Something made in a folder, seen as it happens.
class FolderWatch {
public:
    explicit FolderWatch(const std::string& folder) : fd_(inotify_init1(IN_CLOEXEC)) {
        if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FolderWatch() {
        if (fd_ >= 0) close(fd_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    // True once something was made, false after `timeout` without.
    bool wait(std::chrono::milliseconds timeout) const {
        pollfd ready{fd_, POLLIN, 0};
        return fd_ >= 0 && poll(&ready, 1, int(timeout.count())) == 1;
    }

private:
    int fd_;
};

// Ended (a logout's hang-up, a service stop, Ctrl+C in its terminal) while
// it writes a shot, the program leaves the shot whole or not at all: never a
// folder with a shot's name and missing or empty files, and nothing of its
// own that was left unfinished.
TEST(X11Shot, ASignalWhileTheShotIsWrittenLeavesItWholeOrAbsent) {
    using namespace std::chrono_literals;
    Desktop desktop;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        // From the first thing the shot makes: at once, during the full
        // picture, and later.
        for (auto delay : {0ms, 10ms, 40ms}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " " + std::to_string(delay.count()) +
                         " ms into the writing");
            Peekaroo peekaroo(desktop);
            peekaroo.start();
            ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
            peekaroo.startShot();
            FolderWatch shots(peekaroo.shotFolder());
            bool dragged = true;
            std::thread release([&] {
                try {
                    peekaroo.drag(100, 100, 1800, 1000);
                } catch (const std::exception&) {
                    dragged = false;
                }
            });
            const bool made = shots.wait(20s);
            std::this_thread::sleep_for(delay);
            peekaroo.process().kill(signal);
            release.join();
            ASSERT_TRUE(dragged && made) << "no shot was written";
            // Ended by the signal, as it would be without a shot under way.
            EXPECT_EQ(peekaroo.process().wait(10s), 128 + signal) << peekaroo.err();

            for (const auto& name : testing_support::folderEntries(peekaroo.shotFolder())) {
                const std::string folder = peekaroo.shotFolder() + "/" + name;
                EXPECT_EQ(testing_support::folderEntries(folder),
                          (std::vector<std::string>{"crop.png", "full.png", "shot.md"}))
                    << folder;
                EXPECT_EQ(pngSize(folder + "/full.png"), (Size{1920, 1080}));
                EXPECT_NE(pngSize(folder + "/crop.png"), (Size{0, 0}));
                EXPECT_EQ(lineStarting(folder, regionPrefix),
                          regionPrefix + "x 100, y 100, w 1700, h 900 of 1920x1080");
                EXPECT_EQ(lineStarting(folder, "- Close-up: "),
                          "- Close-up: " + folder + "/crop.png");
            }
        }
    }
}

TEST(X11Shot, AFolderSettingHoldingANulGivesWayToTheDefaultFolder) {
    Desktop desktop({.terminal = false});
    // Cut at the NUL the path names a folder that exists, which once made
    // the search for a free shot folder name run for ever.
    Peekaroo peekaroo(desktop, R"({"folder": "/tmp\u0000junk"})");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    peekaroo.startShot();
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    EXPECT_EQ(peekaroo.shots().size(), 1u);  // under the default folder
}

}  // namespace
}  // namespace x11_testing
