// The state of one Wayland run: the connection and its globals (WlApp), one
// record per output with its frozen picture and overlay surface (WlScreen),
// and the overlay's shared-memory buffers (WlBuffer). Everything is owned
// here, so leaving runWayland by any path gives every proxy, mapping and
// descriptor back, the connection last. What each unit does with them is
// declared in its own header.
#pragma once

#include <wayland-client.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/picture.hpp"
#include "core/shared_memory.hpp"
#include "core/unique_fd.hpp"
#include "deliver/agent.hpp"
#include "deliver/deliver.hpp"
#include "markup/typeset.hpp"
#include "settings/settings.hpp"
#include "viewporter-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland/pixels.hpp"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace peekaroo::wayland {

// Each proxy is freed by its binding's destroy function, which also sends
// the protocol's destroy request where the interface has one.
void releaseDataDevice(wl_data_device* device);
inline void destroyProxy(wl_display* p) { wl_display_disconnect(p); }
inline void destroyProxy(wl_registry* p) { wl_registry_destroy(p); }
inline void destroyProxy(wl_compositor* p) { wl_compositor_destroy(p); }
inline void destroyProxy(wl_shm* p) { wl_shm_destroy(p); }
inline void destroyProxy(wl_seat* p) { wl_seat_destroy(p); }
inline void destroyProxy(wl_pointer* p) { wl_pointer_destroy(p); }
inline void destroyProxy(wl_keyboard* p) { wl_keyboard_destroy(p); }
inline void destroyProxy(wl_output* p) { wl_output_destroy(p); }
inline void destroyProxy(wl_surface* p) { wl_surface_destroy(p); }
inline void destroyProxy(wl_subcompositor* p) { wl_subcompositor_destroy(p); }
inline void destroyProxy(wl_subsurface* p) { wl_subsurface_destroy(p); }
inline void destroyProxy(wl_region* p) { wl_region_destroy(p); }
inline void destroyProxy(wl_callback* p) { wl_callback_destroy(p); }
inline void destroyProxy(wl_buffer* p) { wl_buffer_destroy(p); }
inline void destroyProxy(wl_data_device_manager* p) { wl_data_device_manager_destroy(p); }
inline void destroyProxy(wl_data_device* p) { releaseDataDevice(p); }
inline void destroyProxy(wl_data_source* p) { wl_data_source_destroy(p); }
inline void destroyProxy(wl_data_offer* p) { wl_data_offer_destroy(p); }
inline void destroyProxy(xdg_wm_base* p) { xdg_wm_base_destroy(p); }
inline void destroyProxy(xdg_surface* p) { xdg_surface_destroy(p); }
inline void destroyProxy(xdg_toplevel* p) { xdg_toplevel_destroy(p); }
inline void destroyProxy(wp_viewporter* p) { wp_viewporter_destroy(p); }
inline void destroyProxy(wp_viewport* p) { wp_viewport_destroy(p); }
inline void destroyProxy(zxdg_output_manager_v1* p) { zxdg_output_manager_v1_destroy(p); }
inline void destroyProxy(zxdg_output_v1* p) { zxdg_output_v1_destroy(p); }
inline void destroyProxy(zwlr_layer_surface_v1* p) { zwlr_layer_surface_v1_destroy(p); }
inline void destroyProxy(zwp_virtual_keyboard_manager_v1* p) {
    zwp_virtual_keyboard_manager_v1_destroy(p);
}
inline void destroyProxy(zwp_virtual_keyboard_v1* p) { zwp_virtual_keyboard_v1_destroy(p); }
// The managers are kept to the end of the run, whose disconnect frees their
// side too: only our record of them goes.
inline void destroyProxy(zwlr_screencopy_manager_v1* p) {
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(p));
}
inline void destroyProxy(zwlr_layer_shell_v1* p) {
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(p));
}

struct ProxyDeleter {
    template <class T>
    void operator()(T* p) const noexcept {
        destroyProxy(p);
    }
};

template <class T>
using Owned = std::unique_ptr<T, ProxyDeleter>;

// A wl_buffer over its own anonymous shared-memory file, the file already
// closed (the pool and the mapping keep the memory).
struct ShmBuffer {
    MappedMemory memory;
    Owned<wl_buffer> buffer;
    int width = 0, height = 0;
};

// A screen's frozen picture in the buffer the compositor filled (or, from
// the portal, one XRGB buffer filled once): kept in that layout until the
// shot is written, shown undimmed through it, and never copied whole.
struct FrozenPicture {
    ShmBuffer shm;
    std::uint32_t format = 0;  // the wl_shm format of `shm`
    std::size_t stride = 0;
    int width = 0, height = 0;
    Rectangle rect() const { return {0, 0, width, height}; }
    PixelSource pixels() const;
};

// What a compositor says of an output is believed only within these. A
// wl_shm pool holds at most 2^31 - 1 bytes, so 16384 pixels a side (a
// picture of 1 GiB) is about the largest that it and we can share, and
// beyond any screen made (8K is 7680 wide); logical sizes are held to the
// same. No screen is denser than a scale of 16, and a desktop a million
// pixels across keeps every sum of a position and a size far inside 32
// bits.
inline constexpr std::int32_t largestSide = 16384;
inline constexpr std::int32_t largestScale = 16;
inline constexpr std::int32_t farthestPosition = 1 << 20;

struct WlApp;
struct WlScreen;

// The compositor's keymap (keyboard.cpp) and the crosshair (cursor.cpp).
struct WlKeymap;
struct WlKeymapDeleter {
    void operator()(WlKeymap* p) const noexcept;
};
struct WlCursor;
struct WlCursorDeleter {
    void operator()(WlCursor* p) const noexcept;
};
// The marked-up shot of `peekaroo --markup` (markup.cpp).
struct WlMarkup;
struct WlMarkupDeleter {
    void operator()(WlMarkup* p) const noexcept;
};

// How long a change waits for the compositor's frame before it is shown
// anyway: several frames even at 30 Hz.
inline constexpr auto frameWait = std::chrono::milliseconds(100);

// The pace of an overlay's changes: a change shown asks for the frame that
// will show it, and the next change waits for that frame, so the overlay
// changes at most once a frame however fast the pointer reports; a frame
// not answered within frameWait holds nothing up.
struct FrameThrottle {
    using Time = std::chrono::steady_clock::time_point;
    Owned<wl_callback> callback;
    Time asked;
    // Whether a change made at `now` waits for the frame asked for last.
    bool holds(Time now) const { return callback && now - asked < frameWait; }
    // Whether a change held at `now` is shown anyway.
    bool late(Time now) const { return callback && asked + frameWait <= now; }
    // When that is, while a frame is asked for.
    std::optional<Time> due() const {
        return callback ? std::optional<Time>(asked + frameWait) : std::nullopt;
    }
    // Asks for the frame of the commit that follows, told to `listener`.
    void ask(wl_surface* surface, const wl_callback_listener* listener, void* data, Time now) {
        callback.reset(wl_surface_frame(surface));
        if (!callback) return;
        wl_callback_add_listener(callback.get(), listener, data);
        asked = now;
    }
    // The frame came, or no change is to wait for it any more.
    void answered() { callback.reset(); }
};

struct WlBuffer {
    ShmBuffer shm;
    bool busy = false;
    Rectangle drawn;  // the selection painted bright into it last, in its pixels
    WlScreen* screen = nullptr;
};

// One subsurface of a composed overlay, placed in the parent's surface
// units, showing a viewport's crop of its buffer.
struct ComposedLayer {
    Owned<wl_surface> surface;
    Owned<wl_subsurface> subsurface;
    Owned<wp_viewport> viewport;
    wl_buffer* shows = nullptr;  // attached now; none while hidden
    Rectangle units;   // where it was placed last
    Rectangle source;  // the crop it showed last, in upright buffer pixels
};

struct WlScreen {
    Owned<wl_output> output;
    std::uint32_t name = 0;
    std::int32_t x = 0, y = 0;
    std::int32_t width = 0, height = 0;  // the current mode, in pixels
    std::int32_t scale = 1;
    std::uint32_t transform = 0;  // wl_output.transform, 0 to 7
    // The output's place and size in the desktop's logical space, as
    // xdg-output tells them (size 0 until told): the one measure that is
    // right for every scale, fractional or mixed.
    Owned<zxdg_output_v1> xdgOutput;
    std::int32_t logicalX = 0, logicalY = 0;
    std::int32_t logicalWidth = 0, logicalHeight = 0;
    std::string outputName;  // xdg-output's name for it ("DP-1"), if told
    // The first thing the compositor told of it that no output can be
    // (kept out of the fields above); empty while all made sense.
    std::string senseless;
    std::optional<Picture> shot;
    // How `shot` is stored: turned as the output's own pixels (screencopy)
    // or upright (the portal). The overlay's buffers hold the picture the
    // same way and tell the compositor so, and the pointer and the shot work
    // in upright pixels.
    std::uint32_t shotTransform = 0;
    // An agent's single shot: where its question's line lies (upright
    // picture pixels) and the line as drawn over the dimmed picture.
    Rectangle askedBox;
    std::optional<Picture> askedTile;

    // The output's true scale where that is not the integer one (0
    // otherwise), and the size of the overlay's buffers where they must be
    // larger than the picture to meet the output pixel for pixel (0: the
    // picture's size).
    double fraction = 0;
    std::int32_t bufferWidth = 0, bufferHeight = 0;

    // The picture as the overlay shows it and the shot is cut from it; `shot`
    // holds the portal's picture only until it is put in here.
    std::optional<FrozenPicture> frozen;
    // Memory for the overlay's first buffer, mapped while the compositor
    // copies the screen rather than after it: mapping a 4K buffer's pages
    // takes about as long as the copy. Used only if the sizes agree.
    std::optional<AnonymousMemory> spare;

    Owned<wl_surface> surface;
    Owned<zwlr_layer_surface_v1> layer;
    Owned<xdg_surface> xdgSurf;
    Owned<xdg_toplevel> xdgTop;
    Owned<wp_viewport> viewport;
    // Composed by the compositor (compose.cpp): buffers[0] alone, dimmed,
    // under subsurfaces for the selection and the outline's bands.
    bool composed = false;
    std::array<ComposedLayer, 7> layers;
    // A pointer faster than the screen (a 1000 Hz mouse) costs one change
    // of a composed overlay a frame, not one a motion: a change for a quick
    // motion asks for the frame that shows it, and the latest selection
    // (`unshown`) waits for that frame.
    FrameThrottle frames;
    std::optional<Rectangle> unshown;
    // The outline's strips: a row and a column, and where the outline is
    // not a whole number of units thick, each again with a transparent end.
    std::array<std::optional<ShmBuffer>, 4> outline;
    std::array<std::unique_ptr<WlBuffer>, 2> buffers;
    int next = 0;
    bool ready = false;
    bool closed = false;  // the compositor closed the layer; handled after the event

    // The surface's size in surface units as the last configure gave it (0
    // until told), and the selection on screen now in the buffers' pixels,
    // whichever buffer holds it: a repaint must also undo what the other
    // buffer showed.
    std::int32_t surfaceWidth = 0, surfaceHeight = 0;
    std::int32_t configuredWidth = 0, configuredHeight = 0;  // toplevel, not yet applied
    bool stretched = false;  // the picture is scaled onto the surface by a viewport
    bool damageAll = false;  // the next paint declares the whole buffer
    Rectangle shown;
    // A selection that found both buffers in use; painted as soon as the
    // compositor gives one back, so the overlay never rests on a stale frame.
    std::optional<Rectangle> waiting;

    WlApp* app = nullptr;
};

// A shot to write (the drag ended, or the marked-up shot was finished),
// cancelled, or failed.
enum class RunEnd { going, shot, cancelled, failed };

// The drag. `current` is the pointer in the pixels of the screen it entered
// last; a drag stays on the screen it began on (`dragOn`), in whose pixels
// `start` and `end` lie.
struct WlDrag {
    bool dragging = false;
    WlScreen* dragOn = nullptr;
    Point start, current, end;
    Rectangle selection;  // as the release left it
};

// A paste asked for before the shot was written: the descriptor to answer
// on, and whether it asked for the picture.
struct WlWaitingPaste {
    UniqueFd out;
    bool picture = false;
};

// The close-up on its way to a paste: larger than a pipe holds, so it goes
// as the reader takes it, between events, a buffer at a time.
struct WlPictureSend {
    UniqueFd file;
    UniqueFd out;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::vector<char> buffer;  // read from the file, not yet written
    std::size_t written = 0;   // of the buffer
    // A reader that has taken nothing for this long has hung.
    std::chrono::steady_clock::time_point until;
};

// The selection offered on the clipboard, and what it holds.
struct WlClipboard {
    Owned<wl_data_source> source;
    // Offers the compositor announces on the data device (our own selection
    // and whatever replaces it): never read, but owned so they are freed.
    std::vector<Owned<wl_data_offer>> offers;
    std::string text;
    // The close-up's file, offered as image/png; read when a paste asks.
    std::string picture;
    bool ready = true;
    bool claimed = false;
    std::vector<WlWaitingPaste> pastesWaiting;
    std::vector<WlPictureSend> sending;
    // The compositor took the offer back or gave it to another client: the
    // serving is over.
    bool sourceSpent = false;
};

// wl_keyboard.repeat_info, and the key held down that repeats (XKB code, 0
// for none) with when it types again: notes only.
struct WlKeyRepeat {
    std::int32_t rate = 25, delay = 600;
    std::uint32_t key = 0;
    std::chrono::steady_clock::time_point at;
};

// What differs between a single shot and a marked-up one (OverlayMode,
// below): the run's mode, the single shot's unless it is marked up.
struct OverlayMode;
extern const OverlayMode singleShotMode, markedUpMode;

struct WlApp {
    // Set for a run that takes a shot an agent asked for, with the fonts of
    // its question's line by text size (none when they could not be had).
    const AgentShot* agent = nullptr;
    std::vector<std::pair<int, std::unique_ptr<markup::Typesetter>>> askedFonts;
    bool askedFontsFailed = false;
    Owned<wl_display> display;
    Owned<wl_registry> registry;
    Owned<wl_compositor> compositor;
    Owned<wl_shm> shm;
    Owned<wl_seat> seat;
    Owned<wl_pointer> pointer;
    Owned<wl_keyboard> keyboard;
    Owned<xdg_wm_base> wmBase;
    Owned<zwlr_layer_shell_v1> layerShell;
    Owned<zwlr_screencopy_manager_v1> screencopyManager;
    Owned<zwp_virtual_keyboard_manager_v1> virtualKeyboards;
    Owned<wl_data_device_manager> dataDeviceManager;
    Owned<wl_data_device> dataDevice;
    WlClipboard clipboard;
    Owned<wp_viewporter> viewporter;
    Owned<wl_subcompositor> subcompositor;
    Owned<zxdg_output_manager_v1> xdgOutputs;
    // Outputs come and go while events are dispatched, so a screen is held
    // by pointer and found again by its registry name after every round trip
    // or dispatch, never through an iterator or index kept across one.
    std::vector<std::unique_ptr<WlScreen>> screens;
    // Screens whose output went away, kept whole until no caller can still
    // be using one (a picture being written, a handler further up the
    // stack) and no event already read can name their output or surface;
    // forgotten between events of the run's own loops.
    std::vector<std::unique_ptr<WlScreen>> removed;
    std::unique_ptr<WlKeymap, WlKeymapDeleter> keymap;
    std::unique_ptr<WlCursor, WlCursorDeleter> cursor;
    // Set for `peekaroo --markup`: drags add spots, keys type notes.
    std::unique_ptr<WlMarkup, WlMarkupDeleter> markup;
    const OverlayMode* mode = &singleShotMode;
    WlKeyRepeat repeat;

    WlScreen* pointerScreen = nullptr;  // the screen the pointer entered last
    double pointerX = 0, pointerY = 0;  // on its surface, in surface units
    // The compositor's time of the last pointer motion and how long before
    // it came the one before (ms): how fast the pointer reports.
    std::optional<std::uint32_t> motionTime;
    std::uint32_t motionGap = UINT32_MAX;
    WlDrag drag;
    std::uint32_t serial = 0;
    // How the run ends. Once it is no longer going nothing changes any
    // more, whatever input follows in the same batch; a cancel still undoes
    // a shot, and a failure outweighs both.
    RunEnd outcome = RunEnd::going;
    // Why the run cancelled the shot itself (a screen went away), told on
    // standard error; empty when the user cancelled.
    std::string cancelNote;
    // What failed, when the run ends so.
    std::string failure;
    // pasteInto "previous": the window that had the focus when the run
    // began, as the compositor's IPC names it; none when it could not say.
    std::optional<std::string> cameFrom;
    // In the background child: the pipe on which the process the user
    // started waits until serving begins.
    UniqueFd served;
    // Read once, when the run starts: the whole shot goes by these values.
    Settings config;
};

// A shot written once the overlay is hidden, and the reading of its text,
// cut from the frozen picture before that goes.
struct FinishedShot {
    WrittenShot files;
    TextJob reading;
};

// The overlay's events as a shot of either kind takes them: the units call
// the run's mode instead of asking which kind of shot it is (session.cpp
// puts each together).
struct OverlayMode {
    using Time = std::chrono::steady_clock::time_point;
    // Whether the compositor may compose the overlay from subsurfaces.
    bool composes = false;
    // The pointer moved during a drag (`end` on `dragOn`).
    void (*pointerMoved)(WlApp& app);
    void (*button)(WlApp& app, std::uint32_t button, bool pressed);
    // A key (evdev code) while the run is going.
    void (*key)(WlApp& app, std::uint32_t key, bool pressed);
    // A buffer of the screen came back: what waited is shown.
    void (*bufferReleased)(WlScreen& screen);
    // The screen's overlay changed size and is shown whole again.
    void (*resized)(WlScreen& screen);
    // When a change held for a frame the compositor has not answered must
    // be shown anyway; then showing it.
    std::optional<Time> (*frameDue)(const WlApp& app);
    void (*showLateFrames)(WlApp& app);
    // The screen's overlay went; true when that cancelled the shot.
    bool (*screenLost)(WlApp& app, WlScreen& screen);
    // Between events, while the run is going.
    void (*betweenEvents)(WlApp& app);
    // Whether there is a shot to write, and writing it once the overlay is
    // hidden (none when it was not written, which the user has been told).
    bool (*hasShot)(WlApp& app);
    std::optional<FinishedShot> (*write)(WlApp& app);
};

// The screen of the output with this registry name, if it is still there.
WlScreen* findScreen(WlApp& app, std::uint32_t name);
// Ends the shot as cancelled, telling why when `note` is not empty.
void cancelShot(WlApp& app, std::string note = {});
// Ends the run as failed, for `why`.
void failRun(WlApp& app, std::string why);

}  // namespace peekaroo::wayland
