// A throw-away X11 desktop for the end-to-end tests: Xvfb, optionally openbox
// and an xterm, driven with xdotool and inspected through a connection of the
// test's own; and the built peekaroo running on it with a fresh home and
// logging stand-ins for its helper programs.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace x11_testing {

using testing_support::Background;
using testing_support::EnvChanges;
using testing_support::ProcessResult;
using testing_support::StandIns;
using testing_support::TempDir;

struct DesktopOptions {
    std::string screen = "1920x1080x24";
    bool windowManager = true;
    bool terminal = true;
    bool sharedMemory = true;  // the MIT-SHM extension offered
};

// The terminal's title and place; its inside lies well within (150, 150) to
// (450, 300) whatever the font.
inline const std::string terminalTitle = "Peekaroo test terminal";

class Desktop {
public:
    explicit Desktop(DesktopOptions options = {});
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::string& display() const { return display_; }
    EnvChanges env() const { return {{"DISPLAY", display_}}; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Runs a program (xdotool, xclip, xrandr, ...) against this display.
    ProcessResult run(std::vector<std::string> argv) const;
    void xdotool(std::vector<std::string> args) const;  // fails the test on error

    // An override-redirect window of peekaroo covering the whole screen is
    // viewable.
    bool overlayShown();
    bool waitOverlay(bool shown);

    // The root window's pixels in the server's layout (blue, green, red, x).
    std::vector<std::uint8_t> screenImage();

    xcb_connection_t* conn() const { return conn_; }
    xcb_window_t root() const { return root_; }
    xcb_atom_t atom(const std::string& name);
    std::string property(xcb_window_t window, const std::string& name, xcb_atom_t type);
    xcb_window_t terminal() const { return terminal_; }

    // Kills the X server; everything on it goes with it.
    void killServer();
    // How many of the server's mappings are of memory files named `name`
    // (memory a client shared with it).
    int serverMappings(const std::string& name) const;

private:
    void startServer(const std::string& screen, bool sharedMemory);
    void startWindowManager();
    void startTerminal();

    TempDir logs_;
    std::string display_;
    int width_ = 0, height_ = 0;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t terminal_ = 0;
    std::unique_ptr<Background> server_, windowManager_, terminalProcess_;
};

// peekaroo on a Desktop, started with HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR
// and TMPDIR in a fresh folder and the stand-ins first on PATH.
class Peekaroo {
public:
    explicit Peekaroo(Desktop& desktop, std::optional<std::string> settingsJson = std::nullopt);
    ~Peekaroo();

    // A further instance sharing this one's environment, run to its end.
    ProcessResult runAgain() const;
    void start();
    // The "Peekaroo is running" notification has been shown.
    bool waitReady();

    Background& process() { return *process_; }
    pid_t pid() const { return process_->pid(); }
    std::string err() const;
    const StandIns& standIns() const { return standIns_; }
    const std::string& home() const { return home_.path(); }
    const std::string& tmp() const { return tmp_; }
    std::string runtime() const { return home_ / "run"; }
    std::string shotFolder() const { return home_ / ".peekaroos"; }
    std::vector<std::string> shots() const;  // folder paths, sorted

    // Calls of a stand-in, e.g. calls("notify-send").
    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    // Waits until the "Copied" notification was shown `count` times.
    bool waitCopied(std::size_t count);

    // Hotkey, overlay up: a shot under way.
    void startShot();
    void key(const std::string& keys);
    void drag(int x0, int y0, int x1, int y1);

    std::string clipboard(const std::string& target, int* status = nullptr) const;

    // Further variables for the program, set before start().
    EnvChanges extraEnv;
    // The program's environment, for other programs that start it.
    EnvChanges env() const;

private:

    Desktop& desktop_;
    TempDir home_;
    std::string tmp_;
    StandIns standIns_;
    std::unique_ptr<Background> process_;
};

// Width and height of a PNG file, {0, 0} when it cannot be read.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& path);

// Red, green and blue of one pixel of a PNG file, {-1, -1, -1} when it
// cannot be read.
std::array<int, 3> pngPixel(const std::string& path, int x, int y);

// The lines of a text file, line ends removed.
std::vector<std::string> lines(const std::string& text);

}  // namespace x11_testing
