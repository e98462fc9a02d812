/*
 * Runs sway as nobody inside a private Xvfb server, so that a test can read the compositor's
 * outputs as plain X windows and send input to them. Construction goes in a fixed order: X server
 * and connection, background picture, configuration, compositor, then the first output's mode,
 * each step using what the earlier ones left in the temporary folder and the members. Peekaroo
 * runs the tested binary on that desktop with a home folder of its own and tells from screen
 * pixels when the overlay is up. Other processes take effect in their own time, so their results
 * are polled with `eventually`. The free functions turn PNG, PPM, shot.md and /proc data into
 * values a test can compare.
 */
#include "sway_desktop.hpp"

#include <signal.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace sway_testing {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

using testing_support::own;

// sway refuses to run as root; nobody owns its runtime folder.
constexpr uid_t nobody = 65534;
// startCompositor states the same identity again, by name for setpriv and as a number in the
// socket's file name, so a change here has to reach those places too.
constexpr gid_t nogroup = 65534;

// Blocks of 32 pixels, each of its own colour with every component between
// 40 and 239: dimming changes every pixel, none looks like the outline, and
// the middle of a block keeps its colour when the compositor scales it. The
// blocks are laid so that the picture's centre, which `center` puts on the
// output's centre, is the middle of a block.
Picture desktopPicture(int width, int height) {
    Picture p = Picture::make(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = p.row(y);
        for (int x = 0; x < width; ++x) {
            // The offsets 16 and 24 fit a picture of 3840x2160: its centre (1920, 1080) gives 1936
            // = 60 * 32 + 16 and 1104 = 34 * 32 + 16, the middle of block (60, 34) both ways.
            // Another size needs other offsets.
            unsigned bx = unsigned(x + 16) / 32, by = unsigned(y + 24) / 32;
            // The remainder is at most 199, which keeps the sum within 239. Block (60, 34) gets
            // red 40 + 2594 % 200 = 234, green 56 and blue 78, the colour showsBackground expects
            // at an output's centre.
            row[4 * x] = std::uint8_t(40 + (bx * 37 + by * 11) % 200);
            row[4 * x + 1] = std::uint8_t(40 + (bx * 13 + by * 29 + 50) % 200);
            row[4 * x + 2] = std::uint8_t(40 + (bx * 7 + by * 17 + bx * by) % 200);
            row[4 * x + 3] = 255;
        }
    }
    return p;
}

// `base` with `extra` applied: a later change of a name replaces the earlier.
EnvChanges merged(EnvChanges base, const EnvChanges& extra) {
    // `base` is a copy, so the caller's list stays as it was. An entry without a value replaces an
    // older one like any other, and of two entries for one name in `extra` the last stays.
    for (const auto& change : extra) {
        std::erase_if(base, [&](const auto& old) { return old.first == change.first; });
        base.push_back(change);
    }
    return base;
}

Rgb pictureRgb(const Picture& p, int x, int y) {
    const std::uint8_t* px = p.row(y) + 4 * x;
    return {px[0], px[1], px[2]};
}

}  // namespace

SwayDesktop::SwayDesktop(SwayOptions options) {
    // nobody must reach the runtime folder, the configuration and the picture.
    ::chmod(dir_.path().c_str(), 0711);
    startServer(options.screen);
    background_ = desktopPicture(3840, 2160);
    const std::string picture = dir_ / "desktop.png";
    if (!peekaroo::writePNG(background_, picture))
        throw std::runtime_error("cannot write " + picture);
    ::chmod(picture.c_str(), 0644);
    // `center` keeps the middle of the picture on the middle of the output whatever the mode,
    // which showsBackground relies on. The file has to exist before startCompositor, which passes
    // its path to sway.
    writeFile(dir_ / "sway.conf",
              "xwayland disable\n"
              "default_border none\n"
              "output * bg " +
                  picture + " center\n",
              0644);
    startCompositor();
    int w = 0, h = 0;
    // "1280x720" gives 1280 and 720. These numbers are both what sway is asked for and the window
    // size configureOutput waits for.
    std::sscanf(options.mode.c_str(), "%dx%d", &w, &h);
    configureOutput("X11-1", w, h, options.scale);
}

SwayDesktop::~SwayDesktop() {
    // Clients go before the server: first this connection, then sway, whose output windows live on
    // the X server, and Xvfb last.
    if (conn_) xcb_disconnect(conn_);
    compositor_.reset();
    server_.reset();
}

void SwayDesktop::startServer(const std::string& screen) {
    // With -displayfd Xvfb picks a free display itself and writes its number to standard output
    // once it accepts connections, so parallel tests do not fight over a number. -noreset keeps
    // the server from resetting when its last client leaves.
    server_ = std::make_unique<Background>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten",
                                 "tcp", "-noreset"},
        EnvChanges{}, dir_.path());
    std::string out;
    bool ready = eventually(
        [&] {
            // The number counts only once its newline is there; without it, "12" could be the
            // start of "123". A server that has died also ends the wait, which is why the newline
            // is looked for again afterwards.
            out = readFile(dir_ / "Xvfb.out");
            return out.find('\n') != std::string::npos || !server_->running();
        },
        20s);
    if (!ready || out.find('\n') == std::string::npos)
        throw std::runtime_error("Xvfb did not start: " + readFile(dir_ / "Xvfb.err"));
    // The output "37\n" becomes the display ":37".
    display_ = ":" + out.substr(0, out.find('\n'));
    conn_ = xcb_connect(display_.c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked
    // for; a null test would not notice it.
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot connect to " + display_);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
}

void SwayDesktop::startCompositor() {
    runtime_ = dir_ / "run";
    fs::create_directory(runtime_);
    // The runtime folder has to belong to the user sway runs as and be closed to others. Giving a
    // folder away takes root, so a test run without it ends here.
    if (::chown(runtime_.c_str(), nobody, nogroup) != 0 || ::chmod(runtime_.c_str(), 0700) != 0)
        throw std::runtime_error("cannot hand " + runtime_ + " to nobody");
    // setpriv sets the parent-death signal after dropping to nobody, so sway
    // still dies with the test; a signal set before the change would be lost.
    compositor_ = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups", "--pdeathsig", "KILL", "--", "sway", "-c",
                                 dir_ / "sway.conf"},
        EnvChanges{{"DISPLAY", display_},
                   {"XDG_RUNTIME_DIR", runtime_},
                   {"HOME", runtime_},
                   {"WLR_BACKENDS", "x11"},
                   {"WLR_RENDERER", "pixman"},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"SWAYSOCK", std::nullopt},
                   {"XDG_CONFIG_HOME", std::nullopt}},
        dir_.path());
    // setpriv replaces itself with sway and keeps its process id, so the id of the started program
    // is the one sway puts in the name: process 812 gives sway-ipc.65534.812.sock.
    swaySocket_ = runtime_ + "/sway-ipc.65534." + std::to_string(compositor_->pid()) + ".sock";
    // True means that waiting is over, not that sway works: a dead compositor ends the wait at
    // once, and the test after it tells the two apart. The socket file alone is not enough, since
    // only an answered request shows that sway is serving.
    auto answers = [&] {
        if (!compositor_->running()) return true;
        if (!testing_support::exists(swaySocket_)) return false;
        return runProgram({"swaymsg", "-s", swaySocket_, "-t", "get_outputs"}).status == 0;
    };
    // The log carries the name of setpriv, the program that was started, although sway writes to
    // it after taking its place.
    if (!eventually(answers, 30s) || !compositor_->running())
        throw std::runtime_error("sway did not start: " + readFile(dir_ / "setpriv.err"));
    for (const auto& entry : fs::directory_iterator(runtime_)) {
        std::string name = entry.path().filename().string();
        // The lock file beside the socket, such as wayland-1.lock, starts the same way; the dot
        // rules it out.
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) wayland_ = name;
    }
    if (wayland_.empty()) throw std::runtime_error("sway made no Wayland socket");
    std::vector<xcb_window_t> windows;
    // Nothing else has opened a window on this server yet, so a single visible top window must be
    // sway's first output.
    if (!eventually([&] { return (windows = topWindows()).size() == 1; }, 10s))
        throw std::runtime_error("sway's output window did not appear");
    outputs_.emplace_back("X11-1", windows[0]);
}

// The environment for a program that should see just the Wayland side: DISPLAY has no value here,
// while `run` hands out both displays for the tools that drive the test.
EnvChanges SwayDesktop::waylandEnv() const {
    return {
        {"WAYLAND_DISPLAY", wayland_}, {"XDG_RUNTIME_DIR", runtime_}, {"DISPLAY", std::nullopt}};
}

// A failing program does not throw here. The callers decide: swaymsg, xdotool, input and grim turn
// a bad status into an exception, paste passes it on.
ProcessResult SwayDesktop::run(std::vector<std::string> argv) const {
    return runProgram(argv, {{"DISPLAY", display_},
                             {"WAYLAND_DISPLAY", wayland_},
                             {"XDG_RUNTIME_DIR", runtime_},
                             {"SWAYSOCK", swaySocket_}});
}

void SwayDesktop::swaymsg(std::vector<std::string> args) const {
    // sway starts what it is told to exec on its own, and a program that is
    // not there would only show as a window that never comes.
    if (args.size() > 1 && args[0] == "exec") {
        const char* path = std::getenv("PATH");
        // The program is the text up to the first space: "foot -T x" asks for foot. Without a
        // space `find` gives npos and substr takes the whole text.
        testing_support::requireProgram(args[1].substr(0, args[1].find(' ')), path ? path : "");
    }
    args.insert(args.begin(), "swaymsg");
    ProcessResult r = run(args);
    if (r.status != 0) throw std::runtime_error("swaymsg failed: " + r.out + r.err);
}

// Works on the X server, so positions are pixels of the Xvfb root window, not sway's logical
// coordinates.
void SwayDesktop::xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    ProcessResult r = run(args);
    if (r.status != 0) throw std::runtime_error("xdotool failed: " + r.err);
}

// One call is one run of the helper program. Commands that belong together, such as press, moves
// and release, have to go in the same list.
void SwayDesktop::input(std::vector<std::string> commands) const {
    commands.insert(commands.begin(), VIRTUAL_INPUT);
    ProcessResult r = run(commands);
    if (r.status != 0) throw std::runtime_error("the virtual pointer failed: " + r.err);
}

std::string SwayDesktop::moveTo(double x, double y) {
    // Four decimals let a position fall between pixels: 10.5 and 20.25 become "move 10.5000
    // 20.2500".
    char text[64];
    std::snprintf(text, sizeof text, "move %.4f %.4f", x, y);
    return text;
}

// Lists the visible children of the root window. A missing reply gives an empty list, which the
// polling callers take as "not yet".
std::vector<xcb_window_t> SwayDesktop::topWindows() const {
    std::vector<xcb_window_t> result;
    auto tree = own(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (!tree) return result;
    const xcb_window_t* children = xcb_query_tree_children(tree.p);
    for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i) {
        // A window can vanish between the two requests; its attributes then have no reply and it
        // is skipped.
        auto a = own(xcb_get_window_attributes_reply(
            conn_, xcb_get_window_attributes(conn_, children[i]), nullptr));
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) result.push_back(children[i]);
    }
    return result;
}

Placement SwayDesktop::geometry(xcb_window_t window) const {
    // X gives a window's own position relative to its parent, so the size comes from the geometry
    // and the place from translating the window's corner (0, 0) to the root.
    auto g = own(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
    auto t = own(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr));
    // A window that is gone gives an empty Placement, so a polling caller simply tries again.
    if (!g || !t) return {};
    return {t->dst_x, t->dst_y, g->width, g->height};
}

// Throws for a name that was never listed. An output taken away by removeOutput is still listed,
// with window 0, and gives an empty Placement instead.
Placement SwayDesktop::placement(const std::string& output) const {
    for (const auto& [name, window] : outputs_)
        if (name == output) return geometry(window);
    throw std::runtime_error("no output " + output);
}

bool SwayDesktop::showsBackground(const Placement& where) const {
    // The centre proves that the right picture is laid in the right place; the corners prove that
    // painting has reached the whole window. No component of the picture is below 40, so black
    // there means not painted yet. A 1280x720 window is probed at (2, 2), (1277, 2), (2, 717) and
    // (1277, 717) from its corner.
    const int cx = where.x + where.width / 2, cy = where.y + where.height / 2;
    if (pixel(cx, cy) != pictureRgb(background_, background_.width / 2, background_.height / 2))
        return false;
    const Rgb black = {0, 0, 0};
    for (auto [x, y] : {std::pair{2, 2},
                        {where.width - 3, 2},
                        {2, where.height - 3},
                        {where.width - 3, where.height - 3}})
        if (pixel(where.x + x, where.y + y) == black) return false;
    return true;
}

void SwayDesktop::configureOutput(const std::string& name, int width, int height,
                                  const std::string& scale,
                                  std::optional<std::pair<int, int>> position) {
    // The mode text must stay at index 3, where the error message below picks it up; a position is
    // therefore added at the end.
    std::vector<std::string> args = {"output", name,
                                     "mode",   std::to_string(width) + "x" + std::to_string(height),
                                     "scale",  scale};
    if (position) {
        args.insert(args.end(), {"position", std::to_string(position->first),
                                 std::to_string(position->second)});
    }
    swaymsg(args);
    // swaymsg returning does not mean the output is redrawn. The window can have its new size
    // before sway has painted it, so size and background are both waited for.
    auto shown = [&] {
        Placement p = placement(name);
        return p.width == width && p.height == height && showsBackground(p);
    };
    if (!eventually(shown, 20s)) {
        Placement p = placement(name);
        Rgb centre = pixel(p.x + p.width / 2, p.y + p.height / 2);
        throw std::runtime_error("output " + name + " did not take the mode " + args[3] +
                                 " scale " + scale + ": its window is " + std::to_string(p.width) +
                                 "x" + std::to_string(p.height) + ", its centre shows " +
                                 std::to_string(centre[0]) + "," + std::to_string(centre[1]) + "," +
                                 std::to_string(centre[2]));
    }
}

std::string SwayDesktop::createOutput(int width, int height, std::pair<int, int> position) {
    // Taken before the command, since the new window is recognised as the one that was not there.
    auto before = topWindows();
    swaymsg({"create_output"});
    xcb_window_t added = 0;
    auto appeared = [&] {
        for (xcb_window_t w : topWindows())
            if (std::find(before.begin(), before.end(), w) == before.end()) added = w;
        return added != 0;
    };
    if (!eventually(appeared, 10s)) throw std::runtime_error("no window for the new output");
    // Counts all outputs ever listed, removed ones included: with X11-1 and a removed X11-2 in the
    // list the next is X11-3.
    std::string name = "X11-" + std::to_string(outputs_.size() + 1);
    outputs_.emplace_back(name, added);
    // The X window moves first, because configureOutput reads screen pixels where the window lies.
    // The same position then goes to sway, so that places on the X screen and in sway's layout
    // agree.
    xdotool({"windowmove", std::to_string(added), std::to_string(position.first),
             std::to_string(position.second)});
    if (!eventually([&] {
            Placement p = placement(name);
            return p.x == position.first && p.y == position.second;
        }))
        throw std::runtime_error("the window of " + name + " did not move");
    configureOutput(name, width, height, "1", position);
    return name;
}

void SwayDesktop::removeOutput(const std::string& name) {
    auto found = std::find_if(outputs_.begin(), outputs_.end(),
                              [&](const auto& output) { return output.first == name; });
    if (found == outputs_.end()) throw std::runtime_error("no output " + name);
    const xcb_window_t window = found->second;
    // wlroots destroys an output whose window gets WM_DELETE_WINDOW, as it
    // knew that atom when it started: only if some client had made it by
    // then, else as None (Xvfb starts without it). Both are sent; the one
    // it does not know is only logged.
    std::vector<xcb_atom_t> atoms = {XCB_ATOM_NONE};
    const std::string atomName = "WM_DELETE_WINDOW";
    // The 1 asks for the atom only if it exists already, so that this request does not create it.
    // If it does not exist, the message with None is the only one sent.
    if (auto known = own(xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 1, std::uint16_t(atomName.size()), atomName.c_str()),
            nullptr));
        known && known->atom != XCB_ATOM_NONE)
        atoms.push_back(known->atom);
    for (xcb_atom_t atom : atoms) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.data.data32[0] = atom;
        // No event mask: the event goes to the client that made the window.
        xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
    }
    // xcb holds requests back in a buffer, and nothing below on this connection would push them
    // out.
    xcb_flush(conn_);
    // The quotes keep "X11-1" from matching "X11-10". The status counts too: a swaymsg that failed
    // prints no name either and would look like success.
    auto gone = [&] {
        ProcessResult r = runProgram({"swaymsg", "-s", swaySocket_, "-t", "get_outputs", "-r"});
        return r.status == 0 && r.out.find("\"" + name + "\"") == std::string::npos;
    };
    if (!eventually(gone, 10s)) throw std::runtime_error("sway kept " + name);
    // Kept in the list: sway names the next output after all it ever made.
    found->second = 0;
}

Picture SwayDesktop::grim(const std::string& output) const {
    // The last "-" sends the picture to standard output. Output that is cut short or no PPM ends
    // in the same exception as a failed run.
    ProcessResult r = run({"grim", "-t", "ppm", "-o", output, "-"});
    auto picture = r.status == 0 ? parsePPM(r.out) : std::nullopt;
    if (!picture) throw std::runtime_error("grim failed: " + r.err);
    return std::move(*picture);
}

Picture SwayDesktop::turn(const std::string& output, const std::string& transform) const {
    Picture seen = grim(output);
    // Covers the flipped forms as well, such as "flipped-90". A quarter turn swaps the sides:
    // 1280x720 becomes 720 wide. This counts from the picture just taken, so the output should not
    // be lying on its side already.
    const bool quarter = transform.ends_with("90") || transform.ends_with("270");
    const int width = quarter ? seen.height : seen.width;
    swaymsg({"output", output, "transform", transform});
    // `seen` moves on with each poll, so a picture is compared with the one before it, and the
    // last one taken is what the caller gets.
    const bool settled = eventually([&] {
        Picture next = grim(output);
        const bool same = next.width == width && difference(next, seen).empty();
        seen = std::move(next);
        return same;
    });
    // Notes a test failure without leaving, so the caller still receives a picture to compare.
    EXPECT_TRUE(settled) << output << " never settled at " << transform;
    return seen;
}

ScreenImage SwayDesktop::screen(Rectangle area) const {
    auto image = own(xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(area.x0),
                      std::int16_t(area.y0), std::uint16_t(area.width()),
                      std::uint16_t(area.height()), 0xFFFFFFFFu),
        nullptr));
    ScreenImage result{area, {}};
    // An area outside the screen brings an error instead of a reply. The result then has its area
    // but no pixels, which compareOverlay reports.
    if (!image) return result;
    const std::uint8_t* data = xcb_get_image_data(image.p);
    const std::size_t count = std::size_t(area.width()) * std::size_t(area.height());
    // The loop below takes four bytes for a pixel; a reply with less data is treated like none, so
    // it never reads past the end.
    if (std::size_t(xcb_get_image_data_length(image.p)) < count * 4) return result;
    result.pixels.resize(count);
    // The bytes of a pixel lie as blue, green, red and padding, hence the reversed indexes.
    for (std::size_t i = 0; i < count; ++i)
        result.pixels[i] = {data[4 * i + 2], data[4 * i + 1], data[4 * i]};
    return result;
}

// A failure is left to the caller through `status`, which may be null. -n keeps wl-paste from
// adding a newline, so the result is the exact content.
std::string SwayDesktop::paste(const std::string& type, int* status) const {
    ProcessResult r = run({"wl-paste", "-n", "-t", type});
    if (status) *status = r.status;
    return r.out;
}

void SwayDesktop::killCompositor() {
    // SIGKILL leaves sway no chance to say goodbye to its clients. The wait lets the caller go on
    // with a compositor that has really ended.
    compositor_->kill(SIGKILL);
    compositor_->wait(10s);
}

Peekaroo::Peekaroo(SwayDesktop& desktop, std::optional<std::string> settingsJson)
    : desktop_(desktop), standIns_{"notify-send", "paplay", "pw-play", "aplay"} {
    tmp_ = home_ / "tmp";
    fs::create_directories(tmp_);
    // Reading the text of every shot would only slow the tests that are not
    // about it.
    if (!settingsJson) settingsJson = R"({"readText": false})";
    if (settingsJson) {
        fs::create_directories(home_ / ".config/Peekaroo");
        writeFile(home_ / ".config/Peekaroo/settings.json", *settingsJson, 0600);
    }
}

Peekaroo::~Peekaroo() {
    // The started process goes first; one of the same binary that is still running with this home
    // is then looked up and ended.
    process_.reset();
    // The test for a positive id matters: server() gives -1 when it finds nothing, and kill with
    // -1 would signal every process it may reach.
    if (pid_t left = server(); left > 0) ::kill(left, SIGTERM);
}

pid_t Peekaroo::server() const {
    return testing_support::findProcess(PEEKAROO_BINARY, "HOME=" + home_.path()).value_or(-1);
}

EnvChanges Peekaroo::env() const {
    return merged(merged(desktop_.waylandEnv(), {{"HOME", home_.path()},
                                                 {"XDG_CONFIG_HOME", home_ / ".config"},
                                                 {"TMPDIR", tmp_},
                                                 {"PATH", standIns_.bin() + ":/usr/bin:/bin"},
                                                 {"XDG_SESSION_TYPE", std::nullopt},
                                                 {"SWAYSOCK", std::nullopt}}),
                  extraEnv);
}

void Peekaroo::startQuiet() {
    std::vector<std::string> argv{PEEKAROO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // A test's own `program` replaces the whole command line, `args` included.
    if (!program.empty()) argv = program;
    process_ = std::make_unique<Background>(argv, env(), home_.path());
}

void Peekaroo::start(std::vector<std::pair<int, int>> probes) {
    // The desktop as it is once the last run's overlay has left the screen
    // (a desktop that shows that colour anyway is taken after a while).
    eventually(
        [&] {
            for (const auto& [at, shown] : desktop_.lastOverlay)
                if (desktop_.pixel(at.first, at.second) == shown) return false;
            return true;
        },
        10s);
    // These colours have to be read before the program starts, since `up` compares the screen with
    // their dimmed form.
    std::vector<Rgb> before;
    for (auto [x, y] : probes) before.push_back(desktop_.pixel(x, y));
    startQuiet();
    // A program that has ended stops the wait as well and is caught by the second running() below.
    // Without probes this only checks that the program runs.
    auto up = [&] {
        if (!process_->running()) return true;
        for (std::size_t i = 0; i < probes.size(); ++i)
            if (desktop_.pixel(probes[i].first, probes[i].second) != dimmed(before[i]))
                return false;
        return true;
    };
    if (!eventually(up, 30s) || !process_->running())
        throw std::runtime_error("the overlay did not come up; " + diagnostics());
    // Kept in the desktop, not here, because the next run may belong to another Peekaroo object. A
    // probe that dimming does not change is left out: it would look like a leftover overlay and
    // hold up the next start for the full 10 seconds.
    desktop_.lastOverlay.clear();
    for (std::size_t i = 0; i < probes.size(); ++i)
        if (dimmed(before[i]) != before[i])
            desktop_.lastOverlay.push_back({probes[i], dimmed(before[i])});
}

// Runs the plain binary, without `args` or `program`. `extra` is laid over everything, extraEnv
// included.
ProcessResult Peekaroo::runToEnd(const EnvChanges& extra) const {
    return runProgram({PEEKAROO_BINARY}, merged(env(), extra));
}

std::optional<int> Peekaroo::wait(int seconds) {
    // Needs an earlier start or startQuiet, which create the process.
    return process_->wait(std::chrono::seconds(seconds));
}

std::string Peekaroo::err() const {
    return readFile(home_ / "peekaroo.err");
}

std::string Peekaroo::diagnostics() const {
    std::string text = "stderr: \"" + err() + "\", started:";
    for (const auto& call : standIns_.calls()) {
        text += " [";
        // The bar after each word keeps empty words and words with spaces recognisable.
        for (const auto& word : call) text += word + "|";
        text += "]";
    }
    return text;
}

std::vector<std::string> Peekaroo::shots() const {
    return testing_support::shotFolders(shotFolder());
}

std::vector<std::vector<std::string>> Peekaroo::calls(const std::string& name) const {
    return standIns_.calls(name);
}

std::size_t Peekaroo::copiedCount() const {
    std::size_t n = 0;
    // The message is matched word for word, so it has to change together with the program's text.
    for (const auto& call : calls("notify-send"))
        if (!call.empty() && call.back() == "Copied. Paste it into the chat.") ++n;
    return n;
}

bool Peekaroo::waitCopied(std::size_t count) {
    // `count` is a total for this object, not the number of new copies: after two shots a third is
    // awaited with 3.
    return eventually([&] { return copiedCount() >= count; }, 60s);
}

void Peekaroo::drag(int x0, int y0, int x1, int y1) {
    // All steps go in one xdotool call, and the pointer jumps from start to end with no points
    // between.
    desktop_.xdotool({"mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1",
                      "mousemove", std::to_string(x1), std::to_string(y1), "mouseup", "1"});
}

void Peekaroo::handDrag(double x0, double y0, double x1, double y1, int steps) {
    std::vector<std::string> commands = {SwayDesktop::moveTo(x0, y0), "down"};
    // From x 10 to 20 in 4 steps the pointer stops at 12.5, 15, 17.5 and 20. The last step lands
    // on the end point, so the button is released there.
    for (int i = 1; i <= steps; ++i)
        commands.push_back(SwayDesktop::moveTo(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps));
    commands.push_back("up");
    desktop_.input(commands);
}

std::optional<Picture> readPNG(const std::string& path) {
    std::string data = readFile(path);
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return std::nullopt;
    std::optional<Picture> result;
    spng_ihdr ihdr{};
    std::size_t size = 0;
    // The decoder reads from `data` without copying it, so the string has to live until the
    // context is freed.
    if (spng_set_png_buffer(ctx, data.data(), data.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
        Picture p = Picture::make(int(ihdr.width), int(ihdr.height));
        // The decoded size must equal the buffer's before anything is written into it. All
        // failures fall through to the one spng_ctx_free and leave the result empty.
        if (size == p.size() &&
            spng_decode_image(ctx, p.pixels.get(), size, SPNG_FMT_RGBA8, 0) == 0)
            result = std::move(p);
    }
    spng_ctx_free(ctx);
    return result;
}

std::optional<Picture> parsePPM(const std::string& data) {
    std::istringstream in(data);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    // A header with a comment line fails here too, because reading a number stops at the "#".
    if (magic != "P6" || width <= 0 || height <= 0 || maximum != 255) return std::nullopt;
    // Exactly one: a sample may itself have the value of a space or newline, and skipping more
    // would shift all the colours.
    in.get();  // the one white-space character before the samples
    std::size_t at = std::size_t(in.tellg());
    if (data.size() - at < std::size_t(width) * std::size_t(height) * 3) return std::nullopt;
    Picture p = Picture::make(width, height);
    const auto* src = reinterpret_cast<const std::uint8_t*>(data.data() + at);
    for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height); ++i) {
        p.pixels[4 * i] = src[3 * i];
        p.pixels[4 * i + 1] = src[3 * i + 1];
        p.pixels[4 * i + 2] = src[3 * i + 2];
        // PPM has no alpha. Opaque matches desktopPicture, and `difference` compares this
        // component too.
        p.pixels[4 * i + 3] = 255;
    }
    return p;
}

// Returns an empty text for equal pictures, so that a failed comparison with "" prints what
// differs. Alpha counts like the colours, and the first difference is the topmost, then leftmost.
std::string difference(const Picture& actual, const Picture& expected) {
    if (actual.width != expected.width || actual.height != expected.height)
        return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
               ", expected " + std::to_string(expected.width) + "x" +
               std::to_string(expected.height);
    std::size_t count = 0;
    std::string first;
    for (int y = 0; y < actual.height; ++y)
        for (int x = 0; x < actual.width; ++x)
            if (std::memcmp(actual.row(y) + 4 * x, expected.row(y) + 4 * x, 4) != 0) {
                if (count++ == 0) {
                    auto a = actual.row(y) + 4 * x, e = expected.row(y) + 4 * x;
                    char text[160];
                    std::snprintf(text, sizeof text,
                                  "first at (%d, %d): %d,%d,%d,%d expected %d,%d,%d,%d", x, y, a[0],
                                  a[1], a[2], a[3], e[0], e[1], e[2], e[3]);
                    first = text;
                }
            }
    if (count == 0) return {};
    return std::to_string(count) + " pixels differ, " + first;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // A newline at the very end adds no empty line, while empty lines in between are kept.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Builds the line that regionOf takes apart again, so the two formats have to change together.
std::string regionLine(int x, int y, int w, int h, int fullWidth, int fullHeight) {
    char text[128];
    std::snprintf(text, sizeof text, "x %d, y %d, w %d, h %d of %dx%d", x, y, w, h, fullWidth,
                  fullHeight);
    return regionPrefix + text;
}

std::string lineStarting(const std::string& folder, const std::string& prefix) {
    // The 0 makes rfind look at the line's start alone. The first match wins, and none gives an
    // empty text.
    for (const auto& line : lines(readFile(folder + "/shot.md")))
        if (line.rfind(prefix, 0) == 0) return line;
    return {};
}

Rectangle regionOf(const std::string& folder) {
    Rectangle r;
    int w = 0, h = 0;
    // Without such a line `line` is empty, and the std::min below keeps the scan's start inside
    // it. The scan then finds nothing and an empty Rectangle comes back.
    std::string line = lineStarting(folder, regionPrefix);
    if (std::sscanf(line.c_str() + std::min(line.size(), regionPrefix.size()),
                    "x %d, y %d, w %d, h %d", &r.x0, &r.y0, &w, &h) != 4)
        return {};
    // The right and bottom edges lie just outside: x 10, y 20, w 300, h 200 gives x1 310 and y1
    // 220.
    r.x1 = r.x0 + w;
    r.y1 = r.y0 + h;
    return r;
}

std::string compareOverlay(const ScreenImage& before, const ScreenImage& now, Rectangle selection) {
    if (now.empty()) return "no screen image";
    // Three zones are expected: inside the selection the screen is unchanged, in the strip between
    // it and `band` it has the outline's colour, and elsewhere it is dimmed. Both images must
    // cover the area of `before`.
    const Rectangle band = selection.grow(3);
    std::size_t wrong = 0;
    std::string first;
    for (int y = before.area.y0; y < before.area.y1; ++y)
        for (int x = before.area.x0; x < before.area.x1; ++x) {
            Rgb want = selection.contains(x, y) ? before.at(x, y)
                       : band.contains(x, y)    ? outlineRgb
                                                : dimmed(before.at(x, y));
            Rgb got = now.at(x, y);
            // `wrong` grows only when the colours differ, since && skips its right side otherwise;
            // the text is made for the first one alone.
            if (got != want && wrong++ == 0) {
                char text[128];
                std::snprintf(text, sizeof text, "(%d, %d) shows %d,%d,%d, not %d,%d,%d", x, y,
                              got[0], got[1], got[2], want[0], want[1], want[2]);
                first = text;
            }
        }
    return wrong ? std::to_string(wrong) + " pixels wrong, first " + first : "";
}

void expectPictures(const std::string& folder, const Picture& output, Rectangle selection) {
    auto full = readPNG(folder + "/full.png");
    auto crop = readPNG(folder + "/crop.png");
    // A failed ASSERT leaves this function, so the pictures below are there to be used. The caller
    // goes on regardless.
    ASSERT_TRUE(full && crop) << "pictures missing in " << folder;
    EXPECT_EQ(difference(*full, peekaroo::full(output, selection).picture), "") << "full.png";
    EXPECT_EQ(difference(*crop, peekaroo::crop(output, selection)), "") << "crop.png";
}

std::vector<std::pair<pid_t, char>> children(pid_t pid) {
    std::vector<std::pair<pid_t, char>> result;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string stat = readFile(entry.path().string() + "/stat");
        // The program's name stands in parentheses and may itself hold spaces or ")", as in "812
        // (a) b) S 800". Reading from the last ")" finds the state S and the parent 800.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            result.emplace_back(pid_t(std::atoi(entry.path().filename().c_str())), state);
    }
    return result;
}

long statusKilobytes(pid_t pid, const std::string& name) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    // The newline and colon make sure the whole field name matches. The 2 skips both, and atol
    // reads past the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234. A field that is
    // missing gives -1.
    std::size_t at = status.find("\n" + name + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 2);
}

// Adds up the memory in the executable's own mappings that is no longer backed by its file, such
// as pages written to after loading. Gives -1 when the link to the executable cannot be read.
long executableAnonKilobytes(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
    if (ec || exe.empty()) return -1;
    std::istringstream smaps(readFile(proc + "/smaps"));
    long total = 0;
    bool ours = false;
    // A hexadecimal first character alone would not mark a mapping, because "Anonymous:" starts
    // with one as well; the "-" before the first space does.
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's first line: address range, permissions, offset,
        // device, inode, then the path.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < line.find(' ')) {
            // Holds for the field lines that follow, up to the next mapping.
            ours = line.size() >= exe.size() && line.compare(line.size() - exe.size(), exe.size(), exe) == 0;
            continue;
        }
        // 10 is the length of "Anonymous:".
        if (ours && line.starts_with("Anonymous:")) total += std::atol(line.c_str() + 10);
    }
    return total;
}

}  // namespace sway_testing
