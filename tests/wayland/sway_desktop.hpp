// A throw-away Wayland desktop for the end-to-end tests: sway nested in Xvfb,
// run as nobody with a known desktop picture, driven with xdotool through the
// X server it is nested in and inspected through grim, wl-paste and the X
// server's own pixels; and the built peekaroo running on it in its Wayland
// mode with a fresh home and logging stand-ins for its helper programs.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render/render.hpp"
#include "support.hpp"

namespace sway_testing {

using peekaroo::Picture;
using peekaroo::Rectangle;
using testing_support::Background;
using testing_support::EnvChanges;
using testing_support::ProcessResult;
using testing_support::StandIns;
using testing_support::TempDir;

using Rgb = std::array<int, 3>;

inline Rgb dimmed(Rgb c) {
    return {c[0] * 82 / 100, c[1] * 82 / 100, c[2] * 82 / 100};
}
inline constexpr Rgb outlineRgb = {255, 45, 85};

// A rectangle of the X server's screen as red, green, blue.
struct ScreenImage {
    Rectangle area;
    std::vector<Rgb> pixels;  // rows from the top
    bool empty() const { return pixels.empty(); }
    // In screen coordinates; the point must lie inside `area`.
    Rgb at(int x, int y) const {
        return pixels[std::size_t(y - area.y0) * std::size_t(area.width()) +
                      std::size_t(x - area.x0)];
    }
};

// Where an output's nested X window lies on the X server's screen.
struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Placement&) const = default;
};

struct SwayOptions {
    std::string screen = "3840x2160x24";  // the X server's screen
    std::string mode = "1920x1080";       // of the first output, X11-1
    std::string scale = "1";
};

class SwayDesktop {
public:
    explicit SwayDesktop(SwayOptions options = {});
    ~SwayDesktop();
    SwayDesktop(const SwayDesktop&) = delete;
    SwayDesktop& operator=(const SwayDesktop&) = delete;

    const std::string& display() const { return display_; }
    const std::string& runtimeDir() const { return runtime_; }
    const std::string& waylandDisplay() const { return wayland_; }
    const std::string& swaySocket() const { return swaySocket_; }
    pid_t compositorPid() const { return compositor_->pid(); }
    // WAYLAND_DISPLAY and XDG_RUNTIME_DIR of the compositor (and DISPLAY unset).
    EnvChanges waylandEnv() const;

    // Runs a program against both the X server and the compositor.
    ProcessResult run(std::vector<std::string> argv) const;
    // swaymsg with the command's words; fails the test on error, and at once
    // when an "exec" names a program that is not installed.
    void swaymsg(std::vector<std::string> args) const;
    void xdotool(std::vector<std::string> args) const;  // fails the test on error
    // A hand on sway's own seat: a virtual pointer and keyboard of the
    // tests' own, given commands such as "move 100 200.5", "down", "up",
    // "down right", "key 1", "keymap us caps:escape" and "sync"
    // (virtual_input.cpp lists them). Positions are in the output layout's
    // logical units. Everything up to a "sync" reaches sway in one batch, so
    // sway forwards a press, motions and a release together; fails the test
    // on error.
    void input(std::vector<std::string> commands) const;
    static std::string moveTo(double x, double y);

    // Sets an output's mode, scale and position and waits until its window
    // has the new size and the desktop picture is shown on it again.
    void configureOutput(const std::string& name, int width, int height,
                         const std::string& scale = "1",
                         std::optional<std::pair<int, int>> position = {});
    // Adds an output (X11-2, X11-3, ...), gives it a mode, puts it at
    // `position` in the layout and moves its window there on the X screen.
    std::string createOutput(int width, int height, std::pair<int, int> position);
    // Takes an output away as a closed window on the X server does, and
    // waits until sway no longer has it.
    void removeOutput(const std::string& name);
    Placement placement(const std::string& output) const;

    // The output's pixels as the compositor hands them out, cursor excluded.
    Picture grim(const std::string& output) const;
    // Turns an upright output by one of sway's transform names ("90",
    // "270", ...) and gives its picture once grim hands out two alike in a
    // row at the turned size; fails the test when it never does.
    Picture turn(const std::string& output, const std::string& transform) const;
    ScreenImage screen(Rectangle area) const;
    // One pixel; -1s where the screen cannot be read (outside it).
    Rgb pixel(int x, int y) const {
        ScreenImage one = screen({x, y, x + 1, y + 1});
        return one.empty() ? Rgb{-1, -1, -1} : one.at(x, y);
    }

    // `wl-paste -n -t TYPE`; `status` gets its exit status.
    std::string paste(const std::string& type, int* status = nullptr) const;

    // The picture every output shows, centred.
    const Picture& background() const { return background_; }

    void killCompositor();

    // Points of the last overlay a run brought up, each with the dimmed
    // colour it showed there: the compositor may show it a little longer
    // than the run lasts, and a new run must not take it for the desktop.
    std::vector<std::pair<std::pair<int, int>, Rgb>> lastOverlay;

private:
    void startServer(const std::string& screen);
    void startCompositor();
    // The output's window shows the desktop picture (centre and corners).
    bool showsBackground(const Placement& where) const;
    std::vector<xcb_window_t> topWindows() const;
    Placement geometry(xcb_window_t window) const;

    TempDir dir_;
    std::string display_;
    std::string runtime_;
    std::string wayland_;
    std::string swaySocket_;
    Picture background_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    std::vector<std::pair<std::string, xcb_window_t>> outputs_;
    std::unique_ptr<Background> server_, compositor_;
};

// peekaroo on a SwayDesktop, in the Wayland mode, with HOME, XDG_CONFIG_HOME
// and TMPDIR in a fresh folder, the compositor's XDG_RUNTIME_DIR and the
// stand-ins first on PATH (then /usr/bin and /bin, for wl-copy's cat).
class Peekaroo {
public:
    explicit Peekaroo(SwayDesktop& desktop, std::optional<std::string> settingsJson = std::nullopt);
    ~Peekaroo();

    // Starts the run and waits until its overlay is up: every point (X
    // screen coordinates) shows the desktop dimmed. Fails the test when the
    // program ends first or the overlay does not come.
    void start(std::vector<std::pair<int, int>> probes = {{100, 100}});
    void startQuiet();  // without waiting for the overlay
    // A run to its end, with this one's environment plus `env`.
    ProcessResult runToEnd(const EnvChanges& env = {}) const;

    Background& process() { return *process_; }
    // The part that serves the clipboard once the command has returned; -1
    // when there is none.
    pid_t server() const;
    pid_t pid() const { return process_->pid(); }
    std::optional<int> wait(int seconds);
    std::string err() const;
    std::string diagnostics() const;  // err and the stand-ins' log, for messages
    const std::string& home() const { return home_.path(); }
    const std::string& tmp() const { return tmp_; }
    StandIns& standIns() { return standIns_; }
    std::string shotFolder() const { return home_ / ".peekaroos"; }
    std::vector<std::string> shots() const;  // folder paths, sorted

    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    std::size_t copiedCount() const;
    bool waitCopied(std::size_t count);

    // Left-button drag between two points of the X screen.
    void drag(int x0, int y0, int x1, int y1);
    // The same with the virtual pointer, between two points of the output
    // layout (logical units), in `steps` motions, all in one batch: the
    // press, the motions and the release reach the program together.
    void handDrag(double x0, double y0, double x1, double y1, int steps = 8);

    EnvChanges extraEnv;
    std::vector<std::string> args;  // after the program's name
    // Another program to start in the program's place, with its environment
    // (an agent that runs `peekaroo mcp`); its output goes to home()/NAME.out.
    std::vector<std::string> program;

private:
    EnvChanges env() const;

    SwayDesktop& desktop_;
    TempDir home_;
    std::string tmp_;
    StandIns standIns_;
    std::unique_ptr<Background> process_;
};

// RGBA pictures of PNG files and of PPM (P6) data; nullopt when unreadable.
std::optional<Picture> readPNG(const std::string& path);
std::optional<Picture> parsePPM(const std::string& data);
// "" when equal, else where and how they first differ.
std::string difference(const Picture& actual, const Picture& expected);

std::vector<std::string> lines(const std::string& text);

// shot.md: its region line, the one line that starts with `prefix` ("" when
// none), and the selection its region line names (full.png is the picture
// itself up to 2000 pixels, so this is the selection on the output).
inline const std::string regionPrefix = "- Region in full.png (pixels): ";
std::string regionLine(int x, int y, int w, int h, int fullWidth, int fullHeight);
std::string lineStarting(const std::string& folder, const std::string& prefix);
Rectangle regionOf(const std::string& folder);
// What the screen should show around a selection: the picture from before
// the overlay dimmed, the selection as it was, the outline just outside it;
// "" when it does, else how many pixels are wrong and the first.
std::string compareOverlay(const ScreenImage& before, const ScreenImage& now, Rectangle selection);
// full.png and crop.png are what the program's own picture functions make of
// the output's picture and the selection.
void expectPictures(const std::string& folder, const Picture& output, Rectangle selection);

// Processes whose parent is `pid`: their pids and one-letter states.
std::vector<std::pair<pid_t, char>> children(pid_t pid);
// A "Name:   value kB" line of /proc/PID/status, or -1.
long statusKilobytes(pid_t pid, const std::string& name);
// The anonymous kilobytes of the mappings of the process's own executable:
// its data, made private by the loader's relocations. -1 when unreadable.
long executableAnonKilobytes(pid_t pid);

}  // namespace sway_testing
