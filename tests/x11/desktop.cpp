#include "desktop.hpp"

#include <signal.h>
#include <spng.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace x11_testing {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::writeFile;

namespace {

using testing_support::own;

// Reads only the first two numbers: "1280x800x24" gives 1280 and 800. Text that doesn't match
// leaves zeros.
std::pair<int, int> screenSize(const std::string& screen) {
    int w = 0, h = 0;
    std::sscanf(screen.c_str(), "%dx%d", &w, &h);
    return {w, h};
}

}  // namespace

Desktop::Desktop(DesktopOptions options) {
    startServer(options.screen, options.sharedMemory);
    // The first synthetic key makes every client see a MappingNotify (xdotool
    // loads its keymap); get it over with before anything under test runs.
    xdotool({"key", "shift"});
    // The window manager comes before the terminal, because startTerminal() picks its way of
    // finding the window by whether one is running.
    if (options.windowManager) startWindowManager();
    if (options.terminal) startTerminal();
}

Desktop::~Desktop() {
    // Clients go first and the server last, the reverse of the start order.
    if (conn_) xcb_disconnect(conn_);
    terminalProcess_.reset();
    windowManager_.reset();
    server_.reset();
}

void Desktop::startServer(const std::string& screen, bool sharedMemory) {
    std::tie(width_, height_) = screenSize(screen);
    // With -displayfd 1 Xvfb picks a free display number itself and prints it on standard output,
    // so tests can run side by side. -noreset keeps the server from resetting when its last client
    // leaves.
    std::vector<std::string> argv{"Xvfb",      "-displayfd", "1",   "-screen", "0",
                                  screen,      "-nolisten",  "tcp", "-noreset"};
    if (!sharedMemory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
    server_ = std::make_unique<Background>(argv, EnvChanges{}, logs_.path());
    std::string out;
    // Waits for the newline, so a half-written number is not taken for a whole one. A server that
    // exits ends the wait at once instead of using up the 20 seconds.
    bool ready = eventually(
        [&] {
            out = readFile(logs_ / "Xvfb.out");
            return out.find('\n') != std::string::npos || !server_->running();
        },
        20s);
    if (!ready || out.find('\n') == std::string::npos)
        throw std::runtime_error("Xvfb did not start: " + readFile(logs_ / "Xvfb.err"));
    // Output of "99" and a newline becomes ":99".
    display_ = ":";
    display_ += out.substr(0, out.find('\n'));
    conn_ = xcb_connect(display_.c_str(), nullptr);
    // xcb_connect returns a connection object even on failure, so the error has to be asked for.
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot connect to " + display_);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
}

void Desktop::startWindowManager() {
    windowManager_ = std::make_unique<Background>(
        std::vector<std::string>{"openbox", "--sm-disable"}, env(), logs_.path());
    // A window manager following the EWMH convention sets this property on the root window, so a
    // non-empty value shows that it has taken over.
    auto ready = [&] {
        return !property(root_, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty();
    };
    if (!eventually(ready, 20s))
        throw std::runtime_error("openbox did not start: " + readFile(logs_ / "openbox.err"));
}

void Desktop::startTerminal() {
    terminalProcess_ = std::make_unique<Background>(
        // A plain shell: the user's shell start-up files (which may wait on
        // anything) have no place in a test.
        std::vector<std::string>{"xterm", "-T", terminalTitle, "-geometry", "80x24+100+100", "-e",
                                 "sh"},
        env(),
        logs_.path());
    // Managed once the window manager lists it; without one, once it is a
    // mapped child of the root.
    auto find = [&]() -> xcb_window_t {
        std::vector<xcb_window_t> windows;
        std::string stacking = property(root_, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
        if (windowManager_) {
            // The property arrives as raw bytes with four to a window id, so 8 bytes are two
            // windows.
            windows.resize(stacking.size() / 4);
            if (!windows.empty()) std::memcpy(windows.data(), stacking.data(), windows.size() * 4);
        } else {
            auto tree = own(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
            if (tree)
                windows.assign(
                    xcb_query_tree_children(tree.p),
                    xcb_query_tree_children(tree.p) + xcb_query_tree_children_length(tree.p));
        }
        for (xcb_window_t w : windows)
            if (property(w, "WM_NAME", XCB_ATOM_STRING) == terminalTitle) return w;
        // Zero is never a valid window id, so it can mean "not there yet".
        return 0;
    };
    // The assignment inside the condition keeps the id that ended the wait in terminal_.
    if (!eventually([&] { return (terminal_ = find()) != 0; }, 20s))
        throw std::runtime_error("xterm did not appear: " + readFile(logs_ / "xterm.err"));
}

ProcessResult Desktop::run(std::vector<std::string> argv) const {
    return runProgram(argv, env());
}

// Throws on a non-zero exit, so a key press that failed stops the test there and not at some later
// wait.
void Desktop::xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    ProcessResult r = run(args);
    if (r.status != 0) throw std::runtime_error("xdotool failed: " + r.err);
}

xcb_atom_t Desktop::atom(const std::string& name) {
    // The 0 asks the server to create the atom if it doesn't exist yet, so a name nobody has used
    // still gets a valid one.
    auto r = own(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, std::uint16_t(name.size()), name.c_str()), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Returns the raw bytes of the value; a missing property and a failed request both give an empty
// string. The limit counts 4-byte units, so up to 256 KiB is read and anything beyond is cut off.
std::string Desktop::property(xcb_window_t window, const std::string& name, xcb_atom_t type) {
    auto r = own(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), type, 0, 65536), nullptr));
    if (!r) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                       std::size_t(xcb_get_property_value_length(r.p)));
}

bool Desktop::overlayShown() {
    // Covering the screen as it is now: xrandr may have shrunk it since the
    // overlay showed, or grown it before.
    auto root = own(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr));
    auto tree = own(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (!root || !tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.p);
    for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i) {
        auto a = own(xcb_get_window_attributes_reply(
            conn_, xcb_get_window_attributes(conn_, children[i]), nullptr));
        // Override-redirect leaves out windows that a window manager handles, and viewable leaves
        // out those not mapped.
        if (!a || !a->override_redirect || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto g = own(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, children[i]), nullptr));
        // Larger also counts: after a shrink to 800x600, a 1280x720 window at the origin still
        // covers the screen.
        if (g && g->x == 0 && g->y == 0 && g->width >= root->width && g->height >= root->height)
            return true;
    }
    return false;
}

// Counts lines in the server's memory map. The kernel writes such a mapping as "/memfd:name
// (deleted)", so the space after the name keeps a longer name with the same beginning from
// matching.
int Desktop::serverMappings(const std::string& name) const {
    std::istringstream maps(readFile("/proc/" + std::to_string(server_->pid()) + "/maps"));
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/memfd:" + name + " ") != std::string::npos) ++count;
    return count;
}

// Uses the size the server was started with, not the current one. A failed request gives an empty
// vector, so check for that before comparing images.
std::vector<std::uint8_t> Desktop::screenImage() {
    auto image = own(xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, std::uint16_t(width_),
                      std::uint16_t(height_), 0xFFFFFFFFu),
        nullptr));
    if (!image) return {};
    const std::uint8_t* data = xcb_get_image_data(image.p);
    return std::vector<std::uint8_t>(data, data + xcb_get_image_data_length(image.p));
}

bool Desktop::waitOverlay(bool shown) {
    return eventually([&] { return overlayShown() == shown; }, 20s);
}

// SIGKILL gives the server no chance to shut down in order. The wait keeps the test from going on
// while the process is still there.
void Desktop::killServer() {
    server_->kill(SIGKILL);
    server_->wait(10s);
}

Peekaroo::Peekaroo(Desktop& desktop, std::optional<std::string> settingsJson)
    : desktop_(desktop), standIns_{"notify-send", "paplay", "pw-play", "aplay"} {
    tmp_ = home_ / "tmp";
    std::filesystem::create_directories(tmp_);
    // The runtime directory gets mode 0700 because the XDG base directory specification asks for
    // access by its owner alone.
    std::filesystem::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    // Reading the text of every shot would only slow the tests that are not
    // about it.
    if (!settingsJson) settingsJson = R"({"readText": false})";
    if (settingsJson) {
        std::filesystem::create_directories(home_ / ".config/Peekaroo");
        // Written in the constructor, so the settings are in place before start() launches the
        // program.
        writeFile(home_ / ".config/Peekaroo/settings.json", *settingsJson, 0600);
    }
}

Peekaroo::~Peekaroo() {
    // Stops the program before the other members, such as its home directory, are torn down.
    process_.reset();
}

EnvChanges Peekaroo::env() const {
    EnvChanges changes = {{"DISPLAY", desktop_.display()},
                          {"HOME", home_.path()},
                          {"XDG_CONFIG_HOME", home_ / ".config"},
                          {"XDG_RUNTIME_DIR", home_ / "run"},
                          {"TMPDIR", tmp_},
                          {"PATH", standIns_.bin() + ":/usr/bin:/bin"},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"XDG_SESSION_TYPE", std::nullopt}};
    changes.insert(changes.end(), extraEnv.begin(), extraEnv.end());
    return changes;
}

void Peekaroo::start() {
    process_ = std::make_unique<Background>(std::vector<std::string>{PEEKAROO_BINARY}, env(),
                                            home_.path());
}

// Runs another copy in the same environment and returns its result, so a test can see what a
// second launch does beside the one from start().
ProcessResult Peekaroo::runAgain() const {
    return runProgram({PEEKAROO_BINARY}, env());
}

bool Peekaroo::waitReady() {
    // Looks for the title as the second-to-last argument, with the message text after it. The size
    // check keeps the index from wrapping on a short call.
    return eventually(
        [&] {
            for (const auto& call : calls("notify-send"))
                if (call.size() > 2 && call[call.size() - 2] == "Peekaroo is running") return true;
            return false;
        },
        30s);
}

std::string Peekaroo::err() const {
    return readFile(home_ / "peekaroo.err");
}

std::vector<std::string> Peekaroo::shots() const {
    return testing_support::shotFolders(shotFolder());
}

std::vector<std::vector<std::string>> Peekaroo::calls(const std::string& name) const {
    return standIns_.calls(name);
}

// Counts every copy notice since the program started, not just new ones, so after a second shot
// pass 2.
bool Peekaroo::waitCopied(std::size_t count) {
    return eventually(
        [&] {
            std::size_t n = 0;
            for (const auto& call : calls("notify-send"))
                if (!call.empty() && call.back() == "Copied. Paste it into the chat.") ++n;
            return n >= count;
        },
        60s);
}

void Peekaroo::startShot() {
    desktop_.xdotool({"key", "ctrl+shift+1"});
    // Returns only once the overlay is up, so a drag or key that follows will not arrive too
    // early.
    if (!desktop_.waitOverlay(true)) throw std::runtime_error("the overlay did not come up");
}

void Peekaroo::key(const std::string& keys) {
    desktop_.xdotool({"key", keys});
}

void Peekaroo::drag(int x0, int y0, int x1, int y1) {
    // The whole drag goes into one xdotool call, which carries out its commands in order.
    desktop_.xdotool({"mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1",
                      "mousemove", std::to_string(x1), std::to_string(y1), "mouseup", "1"});
}

// Does not throw when xclip fails: the exit status goes to the caller if asked for, so a test can
// also check that a target is not offered.
std::string Peekaroo::clipboard(const std::string& target, int* status) const {
    ProcessResult r = desktop_.run({"xclip", "-selection", "clipboard", "-o", "-t", target});
    if (status) *status = r.status;
    return r.out;
}

// Reads just the header, without decoding pixels. A missing or unreadable file gives 0 by 0.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& path) {
    std::string data = readFile(path);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_ihdr ihdr{};
    bool ok = ctx && spng_set_png_buffer(ctx, data.data(), data.size()) == 0 &&
              spng_get_ihdr(ctx, &ihdr) == 0;
    spng_ctx_free(ctx);
    if (!ok) return {0, 0};
    return {ihdr.width, ihdr.height};
}

// Decodes the whole image to three bytes per pixel. A failed decode or a position outside the
// image gives -1 three times, which no real colour can equal.
std::array<int, 3> pngPixel(const std::string& path, int x, int y) {
    std::string data = readFile(path);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_ihdr ihdr{};
    std::size_t size = 0;
    std::vector<std::uint8_t> rgb;
    bool ok = ctx && spng_set_png_buffer(ctx, data.data(), data.size()) == 0 &&
              spng_get_ihdr(ctx, &ihdr) == 0 &&
              spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0;
    if (ok) {
        rgb.resize(size);
        ok = spng_decode_image(ctx, rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
    }
    spng_ctx_free(ctx);
    if (!ok || x < 0 || y < 0 || std::uint32_t(x) >= ihdr.width || std::uint32_t(y) >= ihdr.height)
        return {-1, -1, -1};
    // Rows follow each other without gaps: in an image 100 wide, x 5 and y 2 start at byte (2 *
    // 100 + 5) * 3 = 615.
    const std::uint8_t* p = rgb.data() + (std::size_t(y) * ihdr.width + std::size_t(x)) * 3;
    return {p[0], p[1], p[2]};
}

// A closing newline adds no empty entry, but blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

}  // namespace x11_testing
