// The Wayland mode where the compositor offers neither layer-shell nor
// screencopy: weston (kiosk shell) nested in Xvfb, the picture from a
// stand-in desktop portal on a private bus, the overlay a fullscreen
// toplevel. Driven with xdotool, read back from the X server's pixels, the
// shot folder and wl-paste.
#include <gtest/gtest.h>
#include <signal.h>
#include <spng.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "portal_support.hpp"
#include "render/render.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using peekaroo::Picture;
using peekaroo::Rectangle;
using portal_testing::PortalScript;
using portal_testing::PrivateBus;
using portal_testing::StandInPortal;
using testing_support::Background;
using testing_support::EnvChanges;
using testing_support::eventually;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::StandIns;
using testing_support::TempDir;
namespace fs = std::filesystem;
using Call = std::vector<std::string>;

// The Xvfb and weston command lines below spell this size out as text, so a change here has to be
// made there too: outputShown() waits for a window of exactly this size, and screen() asks the X
// server for this many pixels.
constexpr int screenWidth = 1920, screenHeight = 1080;
// Expected twice when the portal refuses: after "Peekaroo: " on stderr and as the body of the
// notification.
const std::string refused =
    "the desktop did not allow the picture (you can allow Peekaroo in your desktop's privacy "
    "settings)";

using Rgb = std::array<int, 3>;
// Integer division rounds down, and the tests compare the results exactly: 45 becomes 3690 / 100 =
// 36, not 37. The overlay has to round the same way for start() to see it come up.
Rgb dimmed(Rgb c) { return {c[0] * 82 / 100, c[1] * 82 / 100, c[2] * 82 / 100}; }

// A believable desktop: blocks of 40 pixels in colours between 40 and 239,
// so that dimming changes every pixel.
Picture desktopPicture() {
    Picture p = Picture::make(screenWidth, screenHeight);
    for (int y = 0; y < screenHeight; ++y)
        for (int x = 0; x < screenWidth; ++x) {
            // Block numbers, 48 across and 27 down. At (400, 300) they are 10 and 7, which gives
            // red 40 + 447 % 200 = 87, green 40 + 383 % 200 = 223 and blue 40 + 209 % 200 = 49;
            // dimmed, that pixel is 71, 182, 40.
            unsigned bx = unsigned(x) / 40, by = unsigned(y) / 40;
            std::uint8_t* px = p.row(y) + 4 * x;
            // Red also climbs with x inside a block, and blue with y, so a picture shown one pixel
            // off in either direction differs from the expected one.
            px[0] = std::uint8_t(40 + (bx * 37 + by * 11 + unsigned(x % 40)) % 200);
            px[1] = std::uint8_t(40 + (bx * 13 + by * 29 + 50) % 200);
            px[2] = std::uint8_t(40 + (bx * 7 + by * 17 + unsigned(y % 40)) % 200);
            px[3] = 255;
        }
    return p;
}

// Leaves alpha out, so that a picture's pixel compares directly with one read from the X screen.
// The caller keeps x and y inside the picture.
Rgb rgbAt(const Picture& p, int x, int y) {
    const std::uint8_t* px = p.row(y) + 4 * x;
    return {px[0], px[1], px[2]};
}

// The decoded file as RGBA, or nothing when libspng rejects it at any step. `data` is declared
// before `ctx` because libspng reads from the caller's buffer instead of copying it, so the buffer
// has to outlive the context.
std::optional<Picture> readPNG(const std::string& path) {
    std::string data = readFile(path);
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_ihdr ihdr{};
    std::size_t size = 0;
    if (!ctx || spng_set_png_buffer(ctx.get(), data.data(), data.size()) ||
        spng_get_ihdr(ctx.get(), &ihdr) || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size))
        return std::nullopt;
    Picture p = Picture::make(int(ihdr.width), int(ihdr.height));
    // The decoder's size has to equal the picture's own, or the decode would not fit the buffer it
    // writes to.
    if (size != p.size() || spng_decode_image(ctx.get(), p.pixels.get(), size, SPNG_FMT_RGBA8, 0))
        return std::nullopt;
    return p;
}

// Empty when the pictures are equal, otherwise a short reason that a failed EXPECT_EQ prints. The
// sizes are compared first because the row comparison reads the same number of bytes and rows from
// both.
std::string difference(const Picture& actual, const Picture& expected) {
    if (actual.width != expected.width || actual.height != expected.height)
        return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height);
    for (int y = 0; y < actual.height; ++y)
        if (std::memcmp(actual.row(y), expected.row(y), actual.stride()) != 0)
            return "row " + std::to_string(y) + " differs";
    return "";
}

// Splits at newlines and drops them; a newline at the very end adds no empty last line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// weston with the kiosk shell in an Xvfb window at (0, 0), run as root.
class WestonDesktop {
public:
    WestonDesktop() {
        // With -displayfd the server picks a free display number itself and writes it to
        // descriptor 1, its standard output, so no number is fixed here that another X server
        // could already hold.
        server_ = std::make_unique<Background>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24",
                                     "-nolisten", "tcp", "-noreset"},
            EnvChanges{}, dir_.path());
        std::string out;
        // The newline shows that the number is written in full. A server that died also ends the
        // wait, which is why the newline is looked for once more before the output is used.
        if (!eventually([&] {
                out = readFile(dir_ / "Xvfb.out");
                return out.find('\n') != std::string::npos || !server_->running();
            }, 20s) || out.find('\n') == std::string::npos)
            throw std::runtime_error("Xvfb did not start: " + readFile(dir_ / "Xvfb.err"));
        // "99" and a newline become ":99".
        display_ = ":" + out.substr(0, out.find('\n'));
        conn_ = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) throw std::runtime_error("no connection to " + display_);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;

        // The runtime directory holds the compositor's socket; the XDG base directory
        // specification wants it open to its owner alone, hence mode 0700.
        runtime_ = dir_ / "run";
        fs::create_directory(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        // weston is an X client of the Xvfb above and a Wayland server for the tests. The Wayland
        // variables of the session running the tests are removed, and the configuration directory
        // points into dir_, so that the tester's own desktop plays no part.
        compositor_ = std::make_unique<Background>(
            std::vector<std::string>{"weston", "--backend=x11-backend.so", "--use-pixman",
                                     "--width=1920", "--height=1080", "--shell=kiosk-shell.so",
                                     "--socket=" + socket_, "--idle-time=0", "--no-config"},
            EnvChanges{{"DISPLAY", display_},
                       {"XDG_RUNTIME_DIR", runtime_},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"WAYLAND_SOCKET", std::nullopt},
                       {"XDG_CONFIG_HOME", dir_ / "config"}},
            dir_.path());
        // A dead compositor counts as ready too, so that the wait stops at once instead of running
        // its 30 seconds; the check after it tells the two apart. The socket alone is not enough,
        // since the output window may not be mapped yet.
        auto ready = [&] {
            if (!compositor_->running()) return true;
            return testing_support::exists(runtime_ + "/" + socket_) && outputShown();
        };
        if (!eventually(ready, 30s) || !compositor_->running())
            throw std::runtime_error("weston did not start: " + readFile(dir_ / "weston.err"));
        // The pointer inside weston's window, so that the keyboard follows it
        // there and the compositor has a pointer position.
        xdotool({"mousemove", "960", "540"});
    }

    // weston's X11 back end moves its own pointer by the difference between
    // X pointer events, from where it last saw the pointer enter; an enter or
    // a move it takes before its output is in place leaves its pointer away
    // from the X pointer, and a drag then lands offset. weston holds its
    // pointer on its output, so a move into each far corner pins both to the
    // same point whatever the offset; then the pointer goes back to the
    // centre.
    void alignPointer() const {
        // Both corners are needed. With weston's pointer 30 to the left of X's, the move to 0
        // would take it to -30, and it is held at 0, level with X. With it 30 to the right it
        // stops at 30, and the move to 1919 would take it to 1949, where it is held at 1919.
        xdotool({"mousemove", "0", "0", "mousemove", std::to_string(screenWidth - 1),
                 std::to_string(screenHeight - 1), "mousemove", "960", "540"});
    }

    // Clients go before their server: this connection, then weston, then Xvfb. dir_ is the first
    // member and so is destroyed last, after the processes that were started in it.
    ~WestonDesktop() {
        if (conn_) xcb_disconnect(conn_);
        compositor_.reset();
        server_.reset();
    }

    // For programs that are to be clients of this weston. DISPLAY is removed so that they cannot
    // fall back to the X server underneath.
    EnvChanges waylandEnv() const {
        return {{"WAYLAND_DISPLAY", socket_}, {"XDG_RUNTIME_DIR", runtime_}, {"DISPLAY", std::nullopt}};
    }

    // Waits for xdotool to end and throws when it fails, so a test does not go on with input that
    // was never made. The events are sent by then, but their effect in weston and its clients
    // comes later and has to be waited for.
    void xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        ProcessResult r = runProgram(args, {{"DISPLAY", display_}});
        if (r.status != 0) throw std::runtime_error("xdotool failed: " + r.err);
    }

    // With -n wl-paste adds no newline of its own, so the output can be compared exactly.
    ProcessResult paste(const std::string& type) const {
        return runProgram({"wl-paste", "-n", "-t", type}, waylandEnv());
    }

    // The X screen's pixels, rows from the top.
    std::vector<Rgb> screen() const {
        // Stays empty when the image cannot be had, so callers check the size before they index
        // it.
        std::vector<Rgb> result;
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
            xcb_get_image_reply(conn_,
                                xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0,
                                              screenWidth, screenHeight, 0xFFFFFFFFu),
                                nullptr),
            std::free);
        if (!image) return result;
        const std::uint8_t* data = xcb_get_image_data(image.get());
        const std::size_t count = std::size_t(screenWidth) * screenHeight;
        // A pixel of the 24-bit screen takes four bytes here; a shorter reply is treated like no
        // reply.
        if (std::size_t(xcb_get_image_data_length(image.get())) < count * 4) return result;
        result.resize(count);
        // The bytes come as blue, green, red and one of padding, so they are turned round to match
        // Rgb.
        for (std::size_t i = 0; i < count; ++i)
            result[i] = {data[4 * i + 2], data[4 * i + 1], data[4 * i]};
        return result;
    }

    // A one-pixel version of screen(), cheap enough to poll. On failure it gives -1 for each
    // channel, which equals no real colour, so start() sees a mismatch and tries again.
    Rgb pixel(int x, int y) const {
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
            xcb_get_image_reply(
                conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x),
                                     std::int16_t(y), 1, 1, 0xFFFFFFFFu),
                nullptr),
            std::free);
        if (!image || xcb_get_image_data_length(image.get()) < 4) return {-1, -1, -1};
        const std::uint8_t* d = xcb_get_image_data(image.get());
        return {d[2], d[1], d[0]};
    }

private:
    // weston's output window is mapped at its full size.
    bool outputShown() const {
        // Looks at the direct children of the root. A window can vanish between the listing and
        // the two questions about it; its replies are then null and it is passed over.
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr), std::free);
        if (!tree) return false;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> a(
                xcb_get_window_attributes_reply(
                    conn_, xcb_get_window_attributes(conn_, children[i]), nullptr),
                std::free);
            std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
                xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, children[i]), nullptr),
                std::free);
            if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && g->width == screenWidth &&
                g->height == screenHeight)
                return true;
        }
        return false;
    }

    TempDir dir_;
    std::string display_;
    std::string runtime_;
    // A plain name that weston and its clients look up in XDG_RUNTIME_DIR. It can be the same for
    // each desktop because runtime_ lies in that desktop's own temporary folder.
    std::string socket_ = "peekaroo-weston";
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    std::unique_ptr<Background> server_, compositor_;
};

// peekaroo on the weston desktop, its picture from a stand-in portal.
class PeekarooRun {
public:
    PeekarooRun(WestonDesktop& desktop, PrivateBus& bus)
        : desktop_(desktop), bus_(bus), standIns_{"notify-send", "paplay", "pw-play", "aplay"} {
        tmp_ = home_ / "tmp";
        fs::create_directories(tmp_);
    }
    // The process serving the clipboard outlives the command that started it, so letting go of
    // process_ does not end it. It is looked for separately and stopped, or it would stay behind
    // after a test that failed early.
    ~PeekarooRun() {
        process_.reset();
        if (pid_t left = server()) ::kill(left, SIGTERM);
    }
    PeekarooRun(const PeekarooRun&) = delete;
    PeekarooRun& operator=(const PeekarooRun&) = delete;

    EnvChanges env(const EnvChanges& extra = {}) const {
        EnvChanges changes = desktop_.waylandEnv();
        changes.insert(changes.end(), {{"HOME", home_.path()},
                                       {"XDG_CONFIG_HOME", home_ / ".config"},
                                       {"TMPDIR", tmp_},
                                       {"PATH", standIns_.bin() + ":/usr/bin:/bin"},
                                       {"XDG_SESSION_TYPE", std::nullopt},
                                       {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
        changes.insert(changes.end(), extra.begin(), extra.end());
        return changes;
    }

    // Starts the run and waits until every probe shows `picture` dimmed.
    void start(const Picture& picture) {
        process_ = std::make_unique<Background>(std::vector<std::string>{PEEKAROO_BINARY}, env(),
                                                home_.path());
        // Four points 5 pixels in from the corners and one inside: a picture that is shifted,
        // scaled or not yet drawn everywhere fails at one of them. The centre is left out because
        // the pointer rests there.
        const std::vector<std::pair<int, int>> probes = {
            {5, 5}, {1914, 5}, {5, 1074}, {1914, 1074}, {400, 300}};
        // True as well when the process has ended, so that a crash is reported at once with its
        // stderr and not after 30 seconds.
        auto up = [&] {
            if (!process_->running()) return true;
            for (auto [x, y] : probes)
                if (desktop_.pixel(x, y) != dimmed(rgbAt(picture, x, y))) return false;
            return true;
        };
        if (!eventually(up, 30s) || !process_->running())
            throw std::runtime_error("the overlay did not come up; stderr: " + err());
        // Done once the overlay is up, so that a drag lands where the test asks for it. It also
        // leaves the pointer at (960, 540), which the full-screen comparison relies on.
        desktop_.alignPointer();
    }

    // Written below the HOME that env() gives the program, so call it before start() for the run
    // to find it.
    void settings(const std::string& json) const {
        fs::create_directories(home_ / ".config/Peekaroo");
        testing_support::writeFile(home_ / ".config/Peekaroo/settings.json", json, 0600);
    }

    // For runs expected to end by themselves. It blocks until the program exits and leaves
    // process_ unset, so process() must not be used after it.
    ProcessResult runToEnd(const EnvChanges& extra = {}) const {
        return runProgram({PEEKAROO_BINARY}, env(extra));
    }

    Background& process() { return *process_; }
    // The part that serves the clipboard after the command returned; 0 when
    // there is none.
    pid_t server() const {
        // The home folder belongs to this run, so its path in the environment tells this server
        // from one left by another run of the same binary.
        return testing_support::findProcess(PEEKAROO_BINARY, "HOME=" + home_.path()).value_or(0);
    }
    std::string err() const { return readFile(home_ / "peekaroo.err"); }
    const StandIns& standIns() const { return standIns_; }
    std::vector<Call> calls(const std::string& name) const { return standIns_.calls(name); }
    std::vector<std::string> shots() const {
        return testing_support::shotFolders(home_ / ".peekaroos");
    }

private:
    WestonDesktop& desktop_;
    PrivateBus& bus_;
    TempDir home_;
    std::string tmp_;
    StandIns standIns_;
    std::unique_ptr<Background> process_;
};

// GoogleTest builds the fixture anew for each test, so each gets its own X server, weston and bus.
// The portal and the run are locals of the test body and therefore go before the desktop and the
// bus they use.
struct WestonPortal : ::testing::Test {
    WestonDesktop desktop;
    PrivateBus bus;
    TempDir dir;
    Picture picture = desktopPicture();
    std::string picturePath = dir / "desktop.png";

    // A failed assertion here keeps the test body from running, so no test goes on without the
    // file the portal is to hand out.
    void SetUp() override { ASSERT_TRUE(peekaroo::writePNG(picture, picturePath)); }

    // Code 0 makes the portal deliver the picture; the test of a refusal passes 1.
    PortalScript script(std::uint32_t code = 0) const {
        PortalScript s;
        s.code = code;
        s.picture = picturePath;
        return s;
    }
};

TEST_F(WestonPortal, ShowsThePictureDimmedAndWritesTheDraggedShot) {
    StandInPortal portal(bus, script());
    PeekarooRun run(desktop, bus);
    run.start(picture);
    // By the time the overlay shows, the file the portal handed over has to be gone: the picture
    // must not stay on disk.
    EXPECT_FALSE(testing_support::exists(portal.copyPath()));

    // The whole screen shows the portal's picture dimmed, but where weston
    // draws its pointer.
    auto shown = desktop.screen();
    ASSERT_EQ(shown.size(), std::size_t(screenWidth) * screenHeight);
    // start() left the pointer at (960, 540). The area left out reaches further right and down,
    // since an arrow is drawn mostly below and to the right of the point it marks.
    const Rectangle pointer{960 - 32, 540 - 32, 960 + 64, 540 + 64};
    int wrong = 0;
    std::string first;
    // The increment stands last in the condition, so it counts just the pixels that differ, and
    // the position is kept for the first of them.
    for (int y = 0; y < screenHeight; ++y)
        for (int x = 0; x < screenWidth; ++x)
            if (!pointer.contains(x, y) &&
                shown[std::size_t(y) * screenWidth + std::size_t(x)] != dimmed(rgbAt(picture, x, y)) &&
                wrong++ == 0)
                first = std::to_string(x) + "," + std::to_string(y);
    EXPECT_EQ(wrong, 0) << "first at " << first;

    desktop.xdotool({"mousemove", "300", "200", "mousedown", "1", "mousemove", "500", "350",
                     "mousemove", "700", "500", "mouseup", "1"});
    // xdotool returns before the shot is written. The notification is the sign that it is done, so
    // the folder is read after this wait.
    ASSERT_TRUE(eventually([&] { return run.calls("notify-send").size() >= 1; }, 30s)) << run.err();
    EXPECT_EQ(run.calls("notify-send"),
              (std::vector<Call>{
                  testing_support::notifyCall("Peekaroo", "Copied. Paste it into the chat.", true)}));
    auto shots = run.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string folder = shots[0];
    const Rectangle selection{300, 200, 700, 500};
    auto full = readPNG(folder + "/full.png");
    auto crop = readPNG(folder + "/crop.png");
    ASSERT_TRUE(full && crop);
    // The expected pictures come from the program's own render functions applied to the source
    // picture. This checks that the right pixels and selection reached them, not how the marking
    // is drawn.
    EXPECT_EQ(difference(*full, peekaroo::full(picture, selection).picture), "") << "full.png";
    EXPECT_EQ(difference(*crop, peekaroo::crop(picture, selection)), "") << "crop.png";

    ProcessResult pasted = desktop.paste("text/plain");
    EXPECT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_EQ(pasted.out, "peekaroo: " + folder + "/shot.md");
    // The command itself returns while the clipboard is still served, so a second process has to
    // be found after it.
    EXPECT_EQ(run.process().wait(10s), 0);
    const pid_t server = run.server();
    ASSERT_GT(server, 0);

    // Another program taking the clipboard ends the run.
    Background other({"wl-copy", "--foreground", "other"}, desktop.waylandEnv());
    // wl-copy in the foreground holds the clipboard until `other` is destroyed at the end of the
    // test, so the server has lost it for good and is expected to leave.
    EXPECT_TRUE(eventually([&] { return testing_support::ended(server); }, 10s));
    // weston offers no screencopy: the portal is asked without a word.
    EXPECT_EQ(run.err(), "");
}

// weston offers no virtual keyboard: the shot as always, and one word that
// nothing can be typed here.
TEST_F(WestonPortal, PasteIntoSaysThatThisDesktopDoesNotLetPeekarooType) {
    StandInPortal portal(bus, script());
    PeekarooRun run(desktop, bus);
    run.settings(R"({"pasteInto": "previous", "readText": false})");
    run.start(picture);
    desktop.xdotool({"mousemove", "300", "200", "mousedown", "1", "mousemove", "700", "500",
                     "mouseup", "1"});
    EXPECT_EQ(run.process().wait(20s), 0);
    // Waits for two notifications, because the one about typing comes after the one about the
    // copy; the comparison below also checks that order.
    ASSERT_TRUE(eventually([&] { return run.calls("notify-send").size() >= 2; }, 30s)) << run.err();
    EXPECT_EQ(run.calls("notify-send"),
              (std::vector<Call>{
                  testing_support::notifyCall("Peekaroo", "Copied. Paste it into the chat.", true),
                  testing_support::notifyCall(
                      "Peekaroo",
                      "This desktop does not let Peekaroo type, so paste the path yourself.")}));
    ASSERT_EQ(run.shots().size(), 1u);
    // Being unable to type must not cost the user the clipboard: the path can still be pasted by
    // hand.
    EXPECT_EQ(desktop.paste("text/plain").out, "peekaroo: " + run.shots()[0] + "/shot.md");
}

TEST_F(WestonPortal, EscapeCancels) {
    StandInPortal portal(bus, script());
    PeekarooRun run(desktop, bus);
    run.start(picture);
    desktop.xdotool({"key", "Escape"});
    // Cancelling is no failure: status 0, and no shot, notification or message is left behind.
    EXPECT_EQ(run.process().wait(10s), 0);
    EXPECT_EQ(run.shots(), std::vector<std::string>{});
    EXPECT_EQ(run.calls("notify-send"), std::vector<Call>{});
    EXPECT_EQ(run.err(), "");
    // The overlay is gone: weston's own screen is back.
    EXPECT_TRUE(eventually([&] { return desktop.pixel(400, 300) != dimmed(rgbAt(picture, 400, 300)); }));
}

TEST_F(WestonPortal, ARefusedPictureFailsBeforeAnyOverlay) {
    StandInPortal portal(bus, script(1));
    PeekarooRun run(desktop, bus);
    // The client's protocol trace shows whether a surface was ever made.
    ProcessResult r = run.runToEnd({{"WAYLAND_DEBUG", "client"}});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> own;
    // libwayland's trace lines start with a bracketed time; what remains is what the program wrote
    // itself.
    for (const auto& line : lines(r.err))
        if (!line.starts_with("[")) own.push_back(line);
    EXPECT_EQ(own, std::vector<std::string>{"Peekaroo: " + refused});
    EXPECT_EQ(r.err.find(".create_surface("), std::string::npos);
    // Without this the check above would also pass if no trace had been written at all.
    EXPECT_NE(r.err.find("wl_registry"), std::string::npos) << "no protocol trace";
    ASSERT_TRUE(run.standIns().waitForCalls(1));
    EXPECT_EQ(run.calls("notify-send"),
              (std::vector<Call>{
                  testing_support::notifyCall("Peekaroo could not take the picture", refused)}));
    EXPECT_EQ(run.shots(), std::vector<std::string>{});
}

}  // namespace
