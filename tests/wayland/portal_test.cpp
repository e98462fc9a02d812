// The desktop-portal capture in-process: captureWithPortal against a stand-in
// portal on a private bus, and sliceDesktop on files made here. The portal
// path reads only the position, size and scale of the screens, so they are
// filled by hand and no compositor is needed. One case asks the real
// xdg-desktop-portal with its wlroots back end, on sway nested in Xvfb.
//
// The program makes its bus connection once per process. Every case that
// reaches a bus shares one private bus for the whole process; the cases
// without a bus must run in a process of their own, which ctest gives every
// case.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <regex>
#include <thread>
#include <cstring>
#include <tuple>

#include "core/files.hpp"
#include "portal_support.hpp"
#include "support.hpp"
#include "sway_desktop.hpp"
#include "wayland/portal.hpp"
#include "wayland/portal_uri.hpp"
#include "wayland/state.hpp"

// Records the largest single allocation, to show that a hostile file never
// makes the decoder ask for gigabytes.
namespace {
// High-water mark for the whole process, set back to 0 just before a measured call. It is atomic
// because cases here run second threads, and their allocations come through the same operators.
std::atomic<std::size_t> largestAllocation{0};
void* allocate(std::size_t size) {
    // A failed exchange reloads `seen`, so the loop ends either with `size` stored or with a
    // larger value found there. With 100 recorded and 300 asked for, another thread storing 400
    // first makes the exchange fail, `seen` becomes 400, and 400 stays.
    std::size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
    // malloc may answer a request for 0 bytes with null, which would be taken for exhausted
    // memory; operator new must return a pointer, so one byte is asked for.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace
// Replacing the global operators counts what any code linked into the test takes through plain
// new, the standard containers included. Direct calls of malloc pass uncounted.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The memory came from malloc, so every form of delete has to end in free; the sized forms ignore
// the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using namespace peekaroo;
using namespace peekaroo::wayland;
using portal_testing::MatchMonitor;
using portal_testing::PortalScript;
using portal_testing::PrivateBus;
using portal_testing::StandInPortal;
using testing_support::exists;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

// Expected for both response codes that give no picture, 1 and 2, and compared whole.
const std::string refused =
    "the desktop did not allow the picture (you can allow Peekaroo in your desktop's privacy "
    "settings)";
// Only the start of the message: the cases compare this much and then check that a reason follows.
const std::string readFailure = "could not read the picture the desktop wrote: ";
const std::string noService =
    "this desktop has no screenshot service: install xdg-desktop-portal and the one for your "
    "desktop (xdg-desktop-portal-gnome, -kde or -wlr)";
const std::string noBus = "no desktop bus, so there is no way to ask for a picture: ";

// Set once a case has reached for the shared bus. The program keeps its first connection, so after
// that a case without a bus would prove nothing; expectNoBus checks this first.
bool busUsed = false;

// The one private bus of this process, its address exported for the
// program's connection.
PrivateBus& sharedBus() {
    // Made at the first call and kept until the process ends, because the program's one connection
    // stays tied to this address. A bus for each case would leave later cases connected to one
    // that is gone.
    static std::unique_ptr<PrivateBus> bus;
    if (!bus) {
        // The address has to be in the environment before the first captureWithPortal of the
        // process, so cases call sharedBus() before they capture.
        bus = std::make_unique<PrivateBus>();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    busUsed = true;
    return *bus;
}

// An aggregate, so a case can leave off the trailing fields. Width and height are the mode's,
// before any turning: a 100x50 mode with transform 1 shows as 50x100.
struct ScreenAt {
    int x, y, width, height, scale;
    Rectangle logical{};  // as xdg-output gives it; empty: not told
    std::uint32_t transform = 0;  // wl_output.transform
};

// Screens keep the order of the list, so index i in a case is screens[i] in the result. `shot` is
// not set here, which lets a case tell a picture that was taken from none.
WlApp appWith(const std::vector<ScreenAt>& screens) {
    WlApp app;
    for (const auto& s : screens) {
        auto screen = std::make_unique<WlScreen>();
        screen->x = s.x;
        screen->y = s.y;
        screen->width = s.width;
        screen->height = s.height;
        screen->scale = s.scale;
        // A `logical` left out is all zeros, so the width and height come out as 0 and stand for
        // an output without xdg-output.
        screen->logicalX = s.logical.x0;
        screen->logicalY = s.logical.y0;
        screen->logicalWidth = s.logical.width();
        screen->logicalHeight = s.logical.height();
        screen->transform = s.transform;
        // As a screencopy picture taken before would have left it: a cut
        // from the desktop replaces it with an upright one.
        screen->shotTransform = s.transform;
        app.screens.push_back(std::move(screen));
    }
    return app;
}

// Every pixel tells where it came from.
std::array<std::uint8_t, 4> pixelAt(int x, int y) {
    // Red and green hold the low bytes of x and y, blue the next four bits of each. Pixel (300,
    // 170) gives 44, 170, 16, 255: 300 is 256 + 44, and the 1 above the low byte lands in blue as
    // 16. Colours are distinct while x and y both stay below 4096.
    return {std::uint8_t(x), std::uint8_t(y), std::uint8_t((x >> 8) * 16 + (y >> 8)), 255};
}

Picture gradient(int w, int h) {
    Picture p = Picture::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memcpy(p.row(y) + 4 * x, pixelAt(x, y).data(), 4);
    return p;
}

std::string writeGradient(const std::string& path, int w, int h) {
    auto written = writePNG(gradient(w, h), path);
    // Throwing ends the case at once, so an input that could not be written does not look like a
    // failed capture.
    if (!written) throw std::runtime_error(written.error().message);
    return path;
}

// "" when `shot` holds exactly the picture's pixels of `part`; at another
// size than the part's, each pixel one of the block of the part it stands for.
std::string cutOf(const std::optional<Picture>& shot, Rectangle part, int width = 0,
                  int height = 0) {
    if (!shot) return "no picture";
    // A width of 0 stands for the part's own size; the height is then replaced too, whatever was
    // passed.
    if (!width) width = part.width(), height = part.height();
    if (shot->width != width || shot->height != height)
        return "size " + std::to_string(shot->width) + "x" + std::to_string(shot->height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // First column and row of the block, rounded down. With a part 200 wide starting at
            // 200 and a shot 100 wide, pixel 10 starts at 200 + 10 * 200 / 100 = 220.
            const int sx = part.x0 + x * part.width() / width;
            const int sy = part.y0 + y * part.height() / height;
            const std::array<std::uint8_t, 4> got = {shot->row(y)[4 * x], shot->row(y)[4 * x + 1],
                                                     shot->row(y)[4 * x + 2], shot->row(y)[4 * x + 3]};
            bool found = false;
            // End of the block, exclusive and rounded up, so a pixel that straddles two source
            // columns may match either. In the same example it is 200 + (11 * 200 + 99) / 100 =
            // 222, so columns 220 and 221 count. When shot and part have the same size the block
            // is a single pixel and the comparison is exact.
            const int ex = part.x0 + ((x + 1) * part.width() + width - 1) / width;
            const int ey = part.y0 + ((y + 1) * part.height() + height - 1) / height;
            // Any one pixel of the block will do, which leaves the choice of the nearest pixel to
            // the scaler; a blend of neighbours that equals none of them fails.
            for (int v = sy; v < ey; ++v)
                for (int u = sx; u < ex; ++u)
                    found = found || got == pixelAt(u, v);
            if (!found) return "differs at " + std::to_string(x) + "," + std::to_string(y);
        }
    return "";
}

std::string fileURI(const std::string& path) {
    std::string uri = "file://";
    // Escapes blanks only, which serves the file names chosen here. Other characters that a URI
    // would need escaped go through as they are.
    for (char c : path) uri += c == ' ' ? std::string("%20") : std::string(1, c);
    return uri;
}

// ---- without a bus (each in a process of its own)

void expectNoBus() {
    // An ASSERT leaves only this helper, so the cases call it as their last step.
    ASSERT_FALSE(busUsed) << "this case needs a process of its own (ctest runs it so)";
    WlApp app = appWith({{0, 0, 100, 50, 1}});
    auto result = captureWithPortal(app);
    ASSERT_FALSE(result);
    const std::string& message = result.error().message;
    // rfind with position 0 can match only at the start, so this is a test for the prefix that
    // does not search the rest of the message.
    ASSERT_EQ(message.rfind(noBus, 0), 0u) << message;
    const std::string cause = message.substr(noBus.size());
    // Three letters in a row ask for words as the cause; an empty text or a bare error number
    // fails.
    EXPECT_TRUE(std::regex_search(cause, std::regex("[A-Za-z]{3}"))) << "cause: " << cause;
    EXPECT_FALSE(app.screens[0]->shot);
}

TEST(PortalWithoutBus, AnAddressLeadingNowhere) {
    TempDir dir;
    // The socket path lies in a fresh folder where nothing was made. The runtime folder is moved
    // as well, so that the session's real bus cannot be found there instead.
    ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "nobus")},
                  {"XDG_RUNTIME_DIR", dir.path()}};
    expectNoBus();
}

TEST(PortalWithoutBus, ARuntimeFolderWithoutABus) {
    TempDir dir;
    // With no address given, D-Bus clients commonly look for a socket named `bus` in the runtime
    // folder, and this one is empty.
    ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", dir.path()}};
    expectNoBus();
}

// ---- through a stand-in portal

TEST(PortalCapture, TakesThePictureTheDesktopNamesAndDeletesItsFile) {
    PrivateBus& bus = sharedBus();
    // Has to exist before the capture, since it reports only the rules added after its own start.
    MatchMonitor monitor(bus);
    TempDir dir;
    PortalScript script;
    script.picture = writeGradient(dir / "desktop.png", 300, 170);
    StandInPortal portal(bus, script);
    // Makes sure the file name holds a blank, so the URI the program gets differs from the path
    // and has to be decoded.
    ASSERT_NE(portal.copyPath().find(' '), std::string::npos);

    WlApp app = appWith({{0, 0, 1920, 1080, 1}});
    auto result = captureWithPortal(app);
    ASSERT_TRUE(result) << result.error().message << "; " << portal.diagnostics();
    // One screen takes the picture whole, whatever its own size.
    EXPECT_EQ(cutOf(app.screens[0]->shot, {0, 0, 300, 170}), "");
    EXPECT_FALSE(exists(portal.copyPath()));

    auto calls = portal.calls();
    // An ASSERT, because the lines below index into the list. The order counts too: the version is
    // read before the picture is asked for.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["method"], "Get");
    EXPECT_EQ(calls[0]["args"], nlohmann::json({"org.freedesktop.portal.Screenshot", "version"}));
    EXPECT_EQ(calls[1]["method"], "Screenshot");
    EXPECT_EQ(calls[1]["parent"], "");
    const auto& options = calls[1]["options"];
    EXPECT_EQ(options["interactive"], false);
    EXPECT_EQ(options["modal"], false);
    // regex_match takes the whole token. It becomes part of the request's object path, where D-Bus
    // allows only letters, digits and underscores.
    EXPECT_TRUE(std::regex_match(options["handle_token"].get<std::string>(),
                                 std::regex("peekaroo[0-9]{15,}")))
        << options;
    // Exactly one rule, and it names neither sender nor path. The bus therefore delivers other
    // requests' answers as well, and the program has to sort them out itself, which the decoy
    // cases below try.
    EXPECT_EQ(monitor.rules(), std::vector<std::string>{"type='signal',interface='org.freedesktop."
                                                        "portal.Request',member='Response'"});
}

// One scripted answer that gives no picture, with the error it must lead to.
struct AnswerCase {
    const char* name;
    PortalScript script;
    std::string message;  // a prefix when it ends with ": "
};

TEST(PortalCapture, AnswersThatGiveNoPicture) {
    PrivateBus& bus = sharedBus();
    TempDir dir;
    const std::string picture = writeGradient(dir / "desktop.png", 40, 30);
    std::vector<AnswerCase> cases;
    // Both codes must give the same message, so the user is not told which of the two it was.
    for (std::uint32_t code : {1u, 2u}) {
        PortalScript s;
        s.code = code;
        s.picture = picture;
        cases.push_back({code == 1 ? "cancelled by the user" : "the portal failed", s, refused});
    }
    {
        // No picture is set in this script, so the check for a copy left behind is skipped for it.
        PortalScript s;
        s.noUri = true;
        cases.push_back({"no uri", s, "the desktop allowed the picture but named no file"});
    }
    {
        PortalScript s;
        s.refuse = "no screens today";
        cases.push_back({"an error reply", s,
                         "the desktop's screenshot service refused: no screens today"});
    }
    {
        PortalScript s;
        // The reason after the prefix is not fixed here, so the expected text ends with ": " and
        // only its start is compared.
        s.stringHandle = true;
        cases.push_back({"a handle that is no object path", s,
                         "the desktop's screenshot service refused: "});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the script and the folder of copies start fresh.
        StandInPortal portal(bus, c.script);
        WlApp app = appWith({{0, 0, 40, 30, 1}});
        auto result = captureWithPortal(app);
        ASSERT_FALSE(result);
        if (c.message.ends_with(": ")) {
            EXPECT_EQ(result.error().message.rfind(c.message, 0), 0u) << result.error().message;
            // The prefix alone is not enough: some reason has to follow it.
            EXPECT_GT(result.error().message.size(), c.message.size());
        } else {
            EXPECT_EQ(result.error().message, c.message);
        }
        EXPECT_FALSE(app.screens[0]->shot);
        // A refused picture is never read: the stand-in's copy stays.
        if (!c.script.picture.empty()) {
            EXPECT_TRUE(exists(portal.copyPath()));
        }
    }
}

TEST(PortalCapture, PassesOverSignalsThatAreNotItsAnswer) {
    PrivateBus& bus = sharedBus();
    TempDir dir;
    const std::string picture = writeGradient(dir / "desktop.png", 64, 48);
    // Each of the first three decoys is wrong in one respect, so a capture that leaves out one of
    // the checks fails under that name. The last case sends them together.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"another request's path", {"other_path"}},
        {"a body of one value", {"one_value"}},
        {"another sender", {"other_sender"}},
        {"all of them", {"other_sender", "one_value", "other_path"}},
    };
    // When `early` is set the signals come before the reply to the Screenshot call, so the program
    // must be listening before it calls and must not lose an answer that arrives while it still
    // waits for the reply.
    for (bool early : {false, true}) {
        for (const auto& [name, decoys] : cases) {
            SCOPED_TRACE(std::string(name) + (early ? ", before the call's reply" : ""));
            PortalScript script;
            script.picture = picture;
            script.decoys = decoys;
            script.early = early;
            StandInPortal portal(bus, script);
            WlApp app = appWith({{0, 0, 64, 48, 1}});
            auto result = captureWithPortal(app);
            ASSERT_TRUE(result) << result.error().message << "; " << portal.diagnostics();
            // The exact pixels show that the real answer was still taken after the decoys.
            EXPECT_EQ(cutOf(app.screens[0]->shot, {0, 0, 64, 48}), "");
            EXPECT_FALSE(exists(portal.copyPath()));
        }
    }
}

TEST(PortalCapture, ABusWithoutThePortalAddsNoMatchRule) {
    PrivateBus& bus = sharedBus();
    // A stand-in of an earlier case may still be leaving the bus.
    ASSERT_TRUE(testing_support::eventually([&] {
        // Asks the bus itself who owns the name, so the question does not depend on a portal being
        // there to answer.
        auto r = runProgram({"dbus-send", "--bus=" + bus.address(), "--print-reply",
                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.NameHasOwner",
                             "string:org.freedesktop.portal.Desktop"});
        return r.out.find("boolean false") != std::string::npos;
    }));
    // Started after the wait, so nothing from the wait or from earlier cases is in its list.
    MatchMonitor monitor(bus);
    WlApp app = appWith({{0, 0, 100, 50, 1}});
    auto result = captureWithPortal(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, noService);
    // An empty list means the program finds the service missing before it subscribes, and leaves
    // no rule behind on its connection.
    EXPECT_EQ(monitor.rules(), std::vector<std::string>{});
}

TEST(RealPortal, TheWlrootsPortalGivesWhatGrimSees) {
    PrivateBus& bus = sharedBus();
    sway_testing::SwayDesktop desktop({.screen = "3840x2160x24"});
    // Declared after the desktop and therefore destroyed before it, so the portal does not outlive
    // the compositor it is connected to.
    portal_testing::RealPortal portal(bus, desktop.runtimeDir(), desktop.waylandDisplay());
    // The wlroots back end writes its picture to this one path.
    const std::string written = "/tmp/out.png";

    {
        SCOPED_TRACE("one output");
        // grim reads the same output directly from the compositor, which makes its picture the
        // reference for the portal's.
        const Picture expected = desktop.grim("X11-1");
        WlApp app = appWith({{0, 0, 1920, 1080, 1}});
        auto result = captureWithPortal(app);
        ASSERT_TRUE(result) << result.error().message << "; " << portal.diagnostics();
        ASSERT_TRUE(app.screens[0]->shot);
        EXPECT_EQ(sway_testing::difference(*app.screens[0]->shot, expected), "");
        EXPECT_FALSE(exists(written));
    }
    {
        SCOPED_TRACE("two outputs");
        // Both placed, so that sway does not move the first beside the second:
        // the portal's picture starts at the layout's top-left corner.
        desktop.configureOutput("X11-1", 1920, 1080, "1", std::pair{0, 0});
        // Placed at 1920, right where the first output ends, so the two form one desktop of
        // 3200x1080.
        const std::string second = desktop.createOutput(1280, 720, {1920, 0});
        const Picture expected[] = {desktop.grim("X11-1"), desktop.grim(second)};
        WlApp app = appWith({{0, 0, 1920, 1080, 1}, {1920, 0, 1280, 720, 1}});
        auto result = captureWithPortal(app);
        ASSERT_TRUE(result) << result.error().message << "; " << portal.diagnostics();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(app.screens[i]->shot) << "screen " << i;
            EXPECT_EQ(sway_testing::difference(*app.screens[i]->shot, expected[i]), "")
                << "screen " << i;
        }
        EXPECT_FALSE(exists(written));

        // The first turned a quarter: its part of the desktop is portrait,
        // as grim shows it (sway's "90" is wl_output's 270).
        SCOPED_TRACE("the first output turned");
        desktop.swaymsg({"output", "X11-1", "transform", "90"});
        // Turned once grim shows the desktop picture upright on it, centred.
        const Picture& back = desktop.background();
        // The expected view is the middle 1080x1920 of the background, copied row by row. The
        // halved differences are the margins cut off above and at the left, so the background must
        // be at least that large; the 4 is the bytes per pixel.
        Picture upright = Picture::make(1080, 1920);
        for (int y = 0; y < 1920; ++y)
            std::memcpy(upright.row(y), back.row((back.height - 1920) / 2 + y) + 4 * ((back.width - 1080) / 2),
                        upright.stride());
        Picture turned;
        // The new transform need not be on screen when swaymsg returns, so grim is asked again
        // until it is. `turned` keeps the last picture and serves as the reference below.
        ASSERT_TRUE(testing_support::eventually([&] {
            turned = desktop.grim("X11-1");
            return sway_testing::difference(turned, upright).empty();
        }));
        // The mode stays 1920x1080 and no logical rectangle is given, so the portrait size has to
        // come from transform 3. The second output stays at 1920, which leaves the columns from
        // 1080 to 1920 without a screen, and its cut must not shift because of that.
        WlApp turnedApp = appWith({{0, 0, 1920, 1080, 1, {}, 3}, {1920, 0, 1280, 720, 1}});
        result = captureWithPortal(turnedApp);
        ASSERT_TRUE(result) << result.error().message << "; " << portal.diagnostics();
        ASSERT_TRUE(turnedApp.screens[0]->shot);
        EXPECT_EQ(sway_testing::difference(*turnedApp.screens[0]->shot, turned), "");
        ASSERT_TRUE(turnedApp.screens[1]->shot);
        EXPECT_EQ(sway_testing::difference(*turnedApp.screens[1]->shot, expected[1]), "");
    }
}

// ---- sliceDesktop on files made here

struct LayoutCase {
    const char* name;
    // Size of the file that stands for the whole desktop, in its own pixels; `parts` is in the
    // same pixels.
    int width, height;  // of the desktop's picture
    std::vector<ScreenAt> screens;
    // Runs parallel to `screens`, one entry for each.
    std::vector<std::optional<Rectangle>> parts;  // none: the screen is left alone
    std::vector<std::pair<int, int>> sizes = {};  // of each screen's picture, when not its part's
};

// Layouts as the desktops report them: positions from wl_output or from
// xdg-output's logical rectangle, the portal's picture at one scale.
TEST(SliceDesktop, CutsOnePicturePerScreen) {
    // Worked for 1.5: the logical rectangles span 400x100 and the picture is 600x150, so the
    // factor is 1.5 and the second screen's 200 to 400 becomes 300 to 600. With negative positions
    // the layout starts at x = -50, so everything moves right by 50 and the screen at 0 is cut
    // from 50 to 150.
    const std::vector<LayoutCase> cases = {
        {"two screens side by side", 200, 50,
         {{0, 0, 100, 50, 1}, {100, 0, 100, 50, 1}},
         {Rectangle{0, 0, 100, 50}, Rectangle{100, 0, 200, 50}}},
        {"one screen takes any picture whole", 37, 23, {{500, 300, 1920, 1080, 2}},
         {Rectangle{0, 0, 37, 23}}},
        {"uniform scale 2, logical positions from wl_output", 400, 100,
         {{0, 0, 200, 100, 2}, {100, 0, 200, 100, 2}},
         {Rectangle{0, 0, 200, 100}, Rectangle{200, 0, 400, 100}}},
        {"two outputs at 1.5 (KDE): the picture at 1.5", 600, 150,
         {{0, 0, 300, 150, 2, {0, 0, 200, 100}}, {200, 0, 300, 150, 2, {200, 0, 400, 100}}},
         {Rectangle{0, 0, 300, 150}, Rectangle{300, 0, 600, 150}}},
        {"scale 2 and 1 in GNOME's physical layout: the picture in pixels", 300, 100,
         {{0, 0, 200, 100, 2, {0, 0, 200, 100}}, {200, 0, 100, 50, 1, {200, 0, 300, 50}}},
         {Rectangle{0, 0, 200, 100}, Rectangle{200, 0, 300, 50}}},
        {"scale 2 and 1 in GNOME's logical layout: the picture at 2, cut at each mode", 400, 100,
         {{0, 0, 200, 100, 2, {0, 0, 100, 50}}, {100, 0, 100, 50, 1, {100, 0, 200, 50}}},
         {Rectangle{0, 0, 200, 100}, Rectangle{200, 0, 400, 100}},
         {{200, 100}, {100, 50}}},
        {"negative positions, one below the other", 150, 100,
         {{0, 0, 100, 50, 1}, {-50, 50, 100, 50, 1}},
         {Rectangle{50, 0, 150, 50}, Rectangle{0, 50, 100, 100}}},
        {"the picture a pixel short of the scale's rounding", 399, 100,
         {{0, 0, 200, 100, 2}, {100, 0, 200, 100, 2}},
         {Rectangle{0, 0, 200, 100}, Rectangle{200, 0, 399, 100}},
         {{200, 100}, {200, 100}}},
        {"a scale below 1 counts as 1", 200, 50,
         {{0, 0, 120, 50, 0}, {120, 0, 80, 50, -3}},
         {Rectangle{0, 0, 120, 50}, Rectangle{120, 0, 200, 50}}},
        // The desktop is upright: a quarter-turned 100x50 mode is 50 wide,
        // whether xdg-output says so or not.
        {"turned screens are cut at their size as the user sees it", 150, 100,
         {{0, 0, 100, 50, 1, {0, 0, 50, 100}, 1}, {50, 0, 100, 100, 1, {50, 0, 150, 100}, 6}},
         {Rectangle{0, 0, 50, 100}, Rectangle{50, 0, 150, 100}},
         {{50, 100}, {100, 100}}},
        {"turned screens without xdg-output", 150, 100,
         {{0, 0, 100, 50, 1, {}, 3}, {50, 0, 100, 100, 1, {}, 7}},
         {Rectangle{0, 0, 50, 100}, Rectangle{50, 0, 150, 100}},
         {{50, 100}, {100, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The blank in the name makes the URI differ from the path here too.
        const std::string path = writeGradient(dir / "shot one.png", c.width, c.height);
        WlApp app = appWith(c.screens);
        auto result = sliceDesktop(app, fileURI(path));
        ASSERT_TRUE(result) << result.error().message;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            // Without an entry the size is 0x0, which cutOf takes as the part's own. Entries
            // matter where the part is rescaled to the screen's mode: in the logical layout at 2,
            // the second screen's part is 200x100 but its picture is 100x50; in the 399 wide
            // picture, a part of 199 columns is stretched to 200.
            auto [w, h] = i < c.sizes.size() ? c.sizes[i] : std::pair{0, 0};
            if (c.parts[i]) {
                EXPECT_EQ(cutOf(app.screens[i]->shot, *c.parts[i], w, h), "") << "screen " << i;
                // appWith put the screen's own transform here. Had the cut left it, a picture that
                // is already upright would be marked as turned.
                EXPECT_EQ(app.screens[i]->shotTransform, 0u) << "screen " << i;
            } else {
                EXPECT_FALSE(app.screens[i]->shot) << "screen " << i;
            }
        }
        // Checked once per file, after all its screens: one file serves every cut and is then
        // removed.
        EXPECT_FALSE(exists(path));
    }
}

TEST(SliceDesktop, APictureOfAnotherShapeFailsUnlessAScreenHadAPictureBefore) {
    TempDir dir;
    WlApp app = appWith({{0, 0, 100, 50, 1}, {100, 0, 100, 50, 1}});
    // The screens span 200x50, so a 100x100 picture would need a factor of 0.5 across and 2 down.
    // No single scale fits.
    auto result = sliceDesktop(app, fileURI(writeGradient(dir / "a.png", 100, 100)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the picture the desktop gave did not line up with any screen");
    // The file is deleted even though nothing could be cut from it.
    EXPECT_FALSE(exists(dir / "a.png"));

    // A picture left by an earlier screencopy attempt stays and counts.
    app.screens[0]->shot = gradient(3, 2);
    // The same mismatch as before now counts as success, because one screen has a picture to show.
    result = sliceDesktop(app, fileURI(writeGradient(dir / "b.png", 100, 100)));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(cutOf(app.screens[0]->shot, {0, 0, 3, 2}), "");
    EXPECT_FALSE(app.screens[1]->shot);
}

// One screen's picture is never larger than a screen can be, whether the
// desktop's picture is all its own or cut from a larger desktop's.
TEST(SliceDesktop, APictureLargerThanAnyScreenIsNotTaken) {
    TempDir dir;
    WlApp one = appWith({{0, 0, 100, 50, 1}});
    // 16385 is 2^14 + 1. Two rows keep the file small, so the width alone is what gets it refused.
    const std::string wide = writeGradient(dir / "wide.png", 16385, 2);
    auto result = sliceDesktop(one, fileURI(wide));
    EXPECT_FALSE(result);
    // error() may be read only on a failed result, and the EXPECT above does not stop the case.
    if (!result) {
        EXPECT_EQ(result.error().message, readFailure + "the picture is larger than any screen");
    }
    EXPECT_FALSE(one.screens[0]->shot);
    EXPECT_FALSE(exists(wide));

    // Modes not told: each screen's part is its picture's size.
    WlApp two = appWith({{0, 0, 0, 0, 1, {0, 0, 16385, 2}}, {0, 0, 0, 0, 1, {16385, 0, 16485, 2}}});
    // The file is 16385 + 100 = 16485 wide, wider than the one refused above, yet it is read: the
    // bound applies to each screen's part. The first screen is passed over, the second gets its
    // 100 columns, and that is enough for success.
    result = sliceDesktop(two, fileURI(writeGradient(dir / "desktop.png", 16485, 2)));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(two.screens[0]->shot);
    EXPECT_EQ(cutOf(two.screens[1]->shot, {16385, 0, 16485, 2}), "");
}

// A PNG made by hand: the signature, an IHDR claiming `width` x `height`
// (8-bit RGBA), `idat` as the only data, and IEND, every CRC right.
std::string handMadePNG(std::uint32_t width, std::uint32_t height, const std::string& idat) {
    // PNG's CRC-32, worked out bit by bit. `0u - (c & 1u)` is all ones when the low bit is set and
    // zero otherwise, so the polynomial is applied without a branch. The sums have to be right, or
    // a decoder could refuse the file for them before it looks at the claimed size.
    auto crc = [](const std::string& bytes) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    // PNG stores its integers with the highest byte first.
    auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        // The length counts the data alone, while the CRC covers the type and the data.
        return be32(std::uint32_t(data.size())) + type + data + be32(crc(type + data));
    };
    // After the two sizes come bit depth 8 and colour type 6 (RGBA), then zeros for compression,
    // filter and interlace method.
    std::string ihdr = be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
           chunk("IEND", "");
}

TEST(SliceDesktop, DamagedOrHostileFilesFailQuicklyAndAreDeleted) {
    TempDir dir;
    const std::string good = writeGradient(dir / "good.png", 120, 80);
    const std::string goodBytes = readFile(good);
    // An empty zlib stream: far too little data for any picture.
    const std::string emptyZlib("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    // At four bytes a pixel the three claimed sizes would need 40 GB, 4 GiB and 1.6 GB. 32768 *
    // 32768 * 4 is exactly 2^32, which becomes 0 in 32-bit arithmetic, so a size check done in 32
    // bits would let that one through.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"an empty file", ""},
        {"not a PNG at all", "this is no picture"},
        {"cut off halfway", goodBytes.substr(0, goodBytes.size() / 2)},
        {"an impossible colour type", [&] {
             std::string bytes = goodBytes;
             // Offset 25 is 8 bytes of signature, 4 of length, 4 of type, 4 of width, 4 of height
             // and 1 of bit depth. PNG defines no colour type 5.
             bytes[25] = 5;  // IHDR's colour type
             return bytes;
         }()},
        {"claims 100000x100000", handMadePNG(100000, 100000, emptyZlib)},
        {"claims 32768x32768", handMadePNG(32768, 32768, emptyZlib)},
        {"claims 20000x20000", handMadePNG(20000, 20000, emptyZlib)},
    };
    {
        // The allocation count sees the decoder's picture.
        largestAllocation = 0;
        WlApp app = appWith({{0, 0, 120, 80, 1}});
        ASSERT_TRUE(sliceDesktop(app, fileURI(good)));
        // A good 120x80 picture needs 38400 bytes, and the count must have seen them. If the
        // decoder took its memory some other way, the upper bound checked below would hold for any
        // file.
        ASSERT_GE(largestAllocation.load(), std::size_t(120 * 80 * 4));
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = dir / "desktop.png";
        writeFile(path, bytes);
        // Together the screens span 120x80, the size of the good picture, so the layout gives no
        // reason to refuse.
        WlApp app = appWith({{0, 0, 60, 80, 1}, {60, 0, 60, 80, 1}});
        // Reset after the file and the screens are made, so only what sliceDesktop takes is
        // measured.
        largestAllocation = 0;
        const auto started = std::chrono::steady_clock::now();
        auto result = sliceDesktop(app, fileURI(path));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message.rfind(readFailure, 0), 0u) << result.error().message;
        EXPECT_GT(result.error().message.size(), readFailure.size());
        EXPECT_LT(took, 1s);
        // A file of a few bytes justifies no picture memory at all.
        EXPECT_LT(largestAllocation.load(), std::size_t(64) << 20);
        // A regular file is removed even when it cannot be decoded, so failed captures leave
        // nothing behind.
        EXPECT_FALSE(exists(path));
        EXPECT_FALSE(app.screens[0]->shot || app.screens[1]->shot);
    }
}

TEST(SliceDesktop, ReadsAndDeletesOnlyARegularFileByItsOwnPath) {
    TempDir dir;
    const std::string target = writeGradient(dir / "target.png", 20, 10);
    // Kept to show after each case that the file behind the link was not changed.
    const std::string before = readFile(target);
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link.png").c_str()), 0);
    // An ordinary open for reading waits on a FIFO until someone opens it for writing, and nobody
    // does here. The call has to refuse it without waiting.
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    // The third field is the path that must still exist afterwards, empty where there was none.
    // The case with another scheme names a file that does exist, so the refusal has to come from
    // the URI.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"a symbolic link", fileURI(dir / "link.png"), dir / "link.png"},
        {"a FIFO", fileURI(dir / "fifo.png"), dir / "fifo.png"},
        {"another scheme", "sftp://host" + target, target},
        {"a missing file", fileURI(dir / "missing.png"), ""},
    };
    for (const auto& [name, uri, kept] : cases) {
        SCOPED_TRACE(name);
        WlApp app = appWith({{0, 0, 20, 10, 1}});
        const auto started = std::chrono::steady_clock::now();
        auto result = sliceDesktop(app, uri);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message.rfind(readFailure, 0), 0u) << result.error().message;
        EXPECT_GT(result.error().message.size(), readFailure.size());
        EXPECT_FALSE(app.screens[0]->shot);
        if (!kept.empty()) {
            struct stat st;
            // lstat looks at the link itself; stat would follow it and succeed or fail by its
            // target.
            EXPECT_EQ(::lstat(kept.c_str(), &st), 0) << kept << " was deleted";
        }
        EXPECT_EQ(readFile(target), before);
    }
}

// xdg-desktop-portal-wlr writes every picture to one fixed path, so another
// shot can cut the file short while this one reads it: a damaged picture at
// worst, never a crash.
TEST(SliceDesktop, AFileRewrittenWhileReadFailsOrReads) {
    TempDir dir;
    // A full-size picture takes a while to write and to decode, so the two are likely to overlap.
    const std::string made = writeGradient(dir / "made.png", 1920, 1080);
    const std::string bytes = readFile(made);
    const std::string path = dir / "out.png";
    std::atomic<bool> stop = false;
    std::thread portal([&] {
        while (!stop) {
            // O_TRUNC empties the file in place, under a reader that already has it open. O_CREAT
            // is needed because sliceDesktop deletes the path, so the reader may find it missing,
            // empty, partly written or whole.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            (void)peekaroo::writeAll(fd, bytes);
            ::close(fd);
        }
    });
    int read = 0;
    // Only EXPECT is used in this loop: an ASSERT would return with the thread still joinable, and
    // its destructor would then end the whole process.
    for (int i = 0; i < 500; ++i) {
        WlApp app = appWith({{0, 0, 1920, 1080, 1}});
        auto result = sliceDesktop(app, fileURI(path));
        if (result) ++read;
        else EXPECT_EQ(result.error().message.rfind(readFailure, 0), 0u) << result.error().message;
    }
    // Has to come before join, since the writer loops until it sees the flag.
    stop = true;
    portal.join();
    // How many rounds gave a picture depends on timing, so the count goes into the test report and
    // is not checked.
    RecordProperty("read", read);
}

TEST(PortalUri, OnlyALocalAbsoluteFileGivesAPath) {
    const std::string invalid = "the desktop named the picture by a URI that is not valid: ";
    const std::string remote = "could not read the picture the desktop wrote: not a local file: ";
    struct Case {
        const char* uri;
        const char* path;  // "" for an error
        // Points to one of the two prefixes above, or is null when a path is expected.
        const std::string* error;
    };
    // Scheme and host are matched without regard to case, and the host may be empty, absent or
    // localhost. An escaped slash or zero byte is refused because neither can be part of a file
    // name: decoded, `a%2Fb.png` would turn into a file in a folder `a`.
    const Case cases[] = {
        {"file:///tmp/a%20b.png", "/tmp/a b.png", nullptr},
        {"FILE:///tmp/x.png", "/tmp/x.png", nullptr},
        {"file://localhost/tmp/x.png", "/tmp/x.png", nullptr},
        {"file://LocalHost/tmp/x.png", "/tmp/x.png", nullptr},
        {"file:/tmp/x.png", "/tmp/x.png", nullptr},
        {"file:///tmp/%C3%A9t%C3%A9.png", "/tmp/\xC3\xA9t\xC3\xA9.png", nullptr},
        {"file://otherhost/tmp/x.png", "", &remote},
        {"file://user@localhost/tmp/x.png", "", &remote},
        {"sftp://localhost/tmp/x.png", "", &remote},
        {"FILe::", "", &invalid},
        {"file:tmp/x.png", "", &invalid},
        {"file://localhost", "", &invalid},
        {"file:///tmp/a%00/x.png", "", &invalid},
        {"file:///tmp/a%2Fb.png", "", &invalid},
        {"file:///tmp/x.png?y", "", &invalid},
        {"file:///tmp/x.png#y", "", &invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto path = filePath(c.uri);
        if (!c.error) {
            ASSERT_TRUE(path) << path.error().message;
            EXPECT_EQ(*path, c.path);
        } else {
            ASSERT_FALSE(path) << *path;
            // The URI is repeated as it was given, still escaped, so the message shows what the
            // desktop sent.
            EXPECT_EQ(path.error().message, *c.error + c.uri);
        }
    }
}

}  // namespace
