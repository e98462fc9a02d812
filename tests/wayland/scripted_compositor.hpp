// A small Wayland compositor for the tests, on libwayland-server, running on
// its own thread inside the test process. It offers exactly the globals a
// test asks for, answers screencopy the way the test scripts it, plays a
// fixed pointer/keyboard script on the overlay once it shows a picture, and
// records what the client asked for, so the real program can be run against
// it and judged by what reached the compositor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wayland_testing {

// wl_shm format codes.
inline constexpr std::uint32_t formatARGB8888 = 0;
inline constexpr std::uint32_t formatXRGB8888 = 1;
inline constexpr std::uint32_t formatABGR8888 = 0x34324241;  // "AB24"
inline constexpr std::uint32_t formatXBGR8888 = 0x34324258;  // "XB24"
inline constexpr std::uint32_t formatXRGB2101010 = 0x30335258;

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// The picture every output shows: distinct enough per pixel and per output
// that a flipped, shifted or colour-swapped copy cannot pass for it.
inline Rgb patternPixel(int output, int x, int y) {
    return {std::uint8_t(x * 3 + output * 101), std::uint8_t(y * 5 + 7),
            std::uint8_t((x + 2 * y) * 11 + output * 37)};
}

struct ScreencopyBehaviour {
    enum Kind {
        normal,      // buffer, buffer_done; on copy the pattern, flags and ready
        failed,      // on copy: failed
        zeroWidth,   // a buffer event of width 0
        neverAnswer  // on copy: nothing at all
    };
    Kind kind = normal;
    std::uint32_t format = formatXRGB8888;
    std::uint32_t stride = 0;  // 0: 4 × width
    std::uint32_t flags = 0;   // 1: y_invert
};

struct Rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// An output plugged in (its global announced) or pulled out (its global
// removed, the overlays on it told they left it, the layer surfaces on it
// closed and the pointer and keyboard leaving them, its frames failed), all
// in one batch as wlroots sends them.
struct Hotplug {
    enum Kind { add, remove };
    Kind kind;
    int output;
};

struct OutputOptions {
    int width = 160, height = 120;
    int scale = 1;
    std::uint32_t version = 3;
    int x = 0, y = 0;
    // wl_output.transform: the surfaces on it are configured at the mode
    // turned by it; screencopy still hands out the mode's own pixels.
    std::uint32_t transform = 0;
    ScreencopyBehaviour screencopy;
    // What xdg-output tells (none: the position and the mode as they are).
    std::optional<Rect> logical;
    // The size every configure of a surface on it names, however absurd
    // (none: the size asked for, else the output's).
    std::optional<std::pair<std::int32_t, std::int32_t>> configureSize;
    bool announced = true;        // false: only a hotplug announces it
    std::vector<Hotplug> onCopy;  // done when a copy of this output is asked, before the answer
};

// One step of the input script, played on the overlay once it shows its
// first picture (again for every later overlay). Positions are surface
// coordinates.
struct InputStep {
    enum Kind {
        enter,         // wl_pointer.enter on the overlay at (x, y)
        motion,        // wl_pointer.motion to (x, y)
        press,         // wl_pointer.button `code` pressed
        release,       // wl_pointer.button `code` released
        key,           // wl_keyboard.key `code` pressed, then released
        waitCommit,    // go on only after the overlay's next commit with a buffer
        reconfigure,   // a further configure of the overlay's layer surface
        close,         // the compositor closes the overlay's layer; the seat leaves it
        disconnect,    // the compositor drops the overlay's client
        closeOutput,   // the compositor closes the layer surface on output `code`
        addOutput,     // output `code` is plugged in
        removeOutput,  // output `code` is pulled out
        waitGone,      // go on only once the client destroyed its surface on output `code`
        pause,         // go on after `code` ms
    };
    Kind kind;
    double x = 0, y = 0;
    std::uint32_t code = 0;
};

inline constexpr std::uint32_t buttonLeft = 272;
inline constexpr std::uint32_t buttonRight = 273;
inline constexpr std::uint32_t keyEscape = 1;

// enter at `from`, left press, one motion per point (each after the overlay
// showed the previous one), left release.
std::vector<InputStep> dragScript(double x0, double y0,
                                  const std::vector<std::pair<double, double>>& through);

struct CompositorOptions {
    // Advertised versions; nullopt leaves the global out.
    std::optional<std::uint32_t> compositor = 4;
    std::optional<std::uint32_t> shm = 1;
    std::optional<std::uint32_t> seat = 5;
    std::uint32_t seatCapabilities = 3;  // 1 pointer, 2 keyboard
    std::optional<std::uint32_t> xdgWmBase = 1;
    std::optional<std::uint32_t> layerShell = 4;
    std::optional<std::uint32_t> screencopy = 3;
    std::optional<std::uint32_t> dataDeviceManager = 3;
    std::optional<std::uint32_t> xdgOutputManager;
    std::optional<std::uint32_t> subcompositor;
    std::optional<std::uint32_t> viewporter;
    std::optional<std::uint32_t> virtualKeyboards;
    // Answer create_virtual_keyboard with the protocol's unauthorized error,
    // as a compositor that trusts no client with a keyboard does.
    bool refuseVirtualKeyboards = false;
    bool refuseSelection = false;  // cancel every source set as the selection at once
    bool disconnectAtConfigure = false;  // drop the client as its overlay is first configured
    bool holdFrames = false;       // never answer wl_surface.frame (a screen that stalls)
    // When not 0, wl_surface.frame is answered on a clock of this many ms,
    // like a screen's refresh, instead of at once at the commit.
    int frameInterval = 0;
    std::uint32_t timeStep = 16;   // ms between the times of successive events
    // The XKB keymap sent to keyboards (empty: one with only Escape on it).
    std::string keymap;
    // The keymap's size as announced, when not the file's: the file then
    // holds the text alone, without the NUL that ends it.
    std::optional<std::uint32_t> keymapSize;
    // Called on the compositor's thread as the client destroys an overlay
    // surface, before the client hears back from any later request.
    std::function<void(int output)> overlayGone;
    std::vector<OutputOptions> outputs = {OutputOptions{}};
    std::vector<InputStep> input;
    int inputOutput = 0;  // the output whose overlay gets the input
};

// One wl_surface.commit that carried a newly attached buffer.
struct Commit {
    std::uint32_t surface = 0;  // the surface's object id
    int width = 0, height = 0;  // the buffer's size in pixels
    std::uint32_t format = 0;
    std::vector<std::uint8_t> pixels;  // rows packed, 4 bytes a pixel, as in the buffer
    std::vector<Rect> damage;          // wl_surface.damage since the previous commit
    std::vector<Rect> damageBuffer;    // wl_surface.damage_buffer since the previous commit
    std::int32_t bufferScale = 1;
    std::int32_t bufferTransform = 0;
};

struct LayerSurfaceRecord {
    std::uint32_t surface = 0;
    std::uint32_t layer = 0;
    std::string nameSpace;
    bool hasOutput = false;
    std::vector<std::string> requests;  // names, in the order they came
    std::uint32_t anchor = 0;
    std::int32_t exclusiveZone = 0;
    std::uint32_t keyboardInteractivity = 0;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> acked;  // serials of ack_configure
    bool destroyed = false;
};

struct ToplevelRecord {
    std::uint32_t surface = 0;
    std::string title, appId;
    bool fullscreen = false;
    bool destroyed = false;
};

struct Records {
    std::map<std::string, std::uint32_t> bound;  // interface → version of the last bind
    std::vector<LayerSurfaceRecord> layers;
    std::vector<ToplevelRecord> toplevels;
    std::vector<Commit> commits;
    std::map<std::uint32_t, std::int32_t> bufferScale;  // surface id → last set_buffer_scale
    std::vector<std::string> offers;    // mime types of the source last set as selection
    int selections = 0;                 // set_selection requests with a source
    int refusedSelections = 0;          // of them, cancelled at once (refuseSelection)
    std::uint32_t selectionSerial = 0;  // the serial of the last of them
    std::uint32_t inputSerial = 0;      // the serial of the last input event sent
    int framesCaptured = 0;             // capture_output requests
    int framesCopied = 0;               // copy requests
    int framesDestroyed = 0;            // frame destroy requests
    bool inputDone = false;             // the whole input script was sent
    // The client's requests that make buffers or change what is shown, in
    // order, with the script's motions between them: "create_pool",
    // "create_buffer", "attach S" ("attach S none" takes the buffer away),
    // "damage S", "damage_buffer S", "commit S",
    // "get_subsurface S P",
    // "set_sync S", "set_desync S", "set_position S X Y", "set_source S X Y W H"
    // (whole pixels), "set_destination S W H", "motion" (S and P surface ids).
    std::vector<std::string> log;
};

class ScriptedCompositor {
public:
    // Listens on `socketPath` (a fresh runtime folder plus a name) and serves
    // on a thread of its own until destroyed.
    ScriptedCompositor(CompositorOptions options, const std::string& socketPath);
    ~ScriptedCompositor();
    ScriptedCompositor(const ScriptedCompositor&) = delete;
    ScriptedCompositor& operator=(const ScriptedCompositor&) = delete;

    Records records() const;
    // Polls the records until `condition` holds.
    bool waitFor(const std::function<bool(const Records&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Asks the client whose source holds the selection for `mime` over a
    // fresh pipe and reads until it closes; nullopt when there is no
    // selection or nothing came within the time.
    std::optional<std::string> paste(const std::string& mime);
    // The same in two steps, for a reader that takes its time: the pipe's
    // read end (-1 without a selection), then all it brings, closing it.
    int beginPaste(const std::string& mime);
    static std::optional<std::string> readPaste(int fd);
    // Another client takes the clipboard: the source gets cancelled.
    void takeOver();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace wayland_testing
