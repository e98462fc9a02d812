// The X11 front end's process-wide state, owned by the event-loop thread, and
// the record of the one shot that may be under way.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/picture.hpp"
#include "deliver/agent.hpp"
#include "settings/settings.hpp"
#include "x11/pixels.hpp"
#include "x11/xcb.hpp"

namespace peekaroo::x11 {

// Interned in this order at start-up.
inline constexpr std::array<std::string_view, 17> atomNames = {
    "CLIPBOARD",    "TARGETS",     "UTF8_STRING",
    "STRING",       "ATOM",        "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_NAME", "_NET_WM_PID", "WM_NAME",
    "WM_CLASS",     "CARDINAL",    "WINDOW",
    "TEXT",         "text/plain",  "text/plain;charset=utf-8",
    "image/png",    "INCR"};

// Atom by name; a name that was not interned (or whose interning failed)
// reads as None.
struct AtomTable {
    std::array<xcb_atom_t, atomNames.size()> values{};

    xcb_atom_t operator[](std::string_view name) const {
        for (std::size_t i = 0; i < atomNames.size(); ++i)
            if (atomNames[i] == name) return values[i];
        return XCB_ATOM_NONE;
    }
};

// The frozen screen exactly as GetImage delivered it (server layout), kept
// while a shot is under way; only the part that is saved is ever turned into
// an RGBA picture.
struct FrozenScreen {
    LargeBytes pixels;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;  // bytes a row, padding included

    explicit operator bool() const { return pixels != nullptr; }
    Rectangle rect() const { return {0, 0, width, height}; }
    const std::uint8_t* data() const { return pixels.get(); }
    const std::uint8_t* row(int y) const { return data() + stride * std::size_t(y); }
};

struct MarkupShot;
struct AgentDoor;
struct X11State;

// What differs between a single shot and a marked-up one, as the overlay's
// events reach it: the input code calls the shot's mode instead of asking
// which kind of shot it is (input.cpp puts each together).
struct OverlayMode {
    // A key press; `repeated` when the server's autorepeat made it.
    void (*key)(X11State& xs, const xcb_key_press_event_t& event, bool repeated);
    void (*buttonPress)(X11State& xs, const xcb_button_press_event_t& event);
    void (*motion)(X11State& xs, Point at);
    void (*buttonRelease)(X11State& xs, const xcb_button_release_event_t& event);
    // A part of the overlay the server lost, drawn again.
    void (*exposed)(X11State& xs, Rectangle area);
    // The keyboard's mapping changed.
    void (*keyboardChanged)(X11State& xs);
};
extern const OverlayMode singleShotMode, markedUpMode;

// One shot under way: the frozen screen and the drag on it. The server holds
// nothing for it but what is drawn in the overlay window, so ending the shot
// (resetting the optional that holds it) leaves nothing screen-sized behind
// in the server.
struct ActiveShot {
    FrozenScreen image;
    WallTime time;
    // Read once, at the press that started the shot: every step of the shot
    // goes by the same values.
    Settings config;
    // The MapWindow that showed the overlay: its Expose events are covered
    // by the dimmed picture drawn right after it.
    std::uint32_t mapSequence = 0;
    bool dragging = false;
    Point start, current;
    // The monitor the drag began on: the selection keeps to it, so what the
    // overlay shows is what the shot writes even when the pointer crosses
    // onto another monitor.
    Rectangle area;
    // The selection shown bright now, with the outline round it when it is
    // not empty.
    Rectangle shown;
    // Set for a marked-up shot (x11/markup.cpp); the shared pointer lets
    // the record be dropped where the type is not known.
    std::shared_ptr<MarkupShot> markup;
    const OverlayMode* mode = &singleShotMode;
    // A single shot an agent asked for shows its question on a hint line:
    // the line as drawn over the dimmed screen, and where.
    std::optional<Picture> hintTile;
    Rectangle hintBox;
};

struct KeyGrab {
    std::uint16_t mods = 0;
    std::uint8_t code = 0;
};

// A key release, kept to recognise the server's autorepeat: a repeated key
// arrives as a release and a press of the same key with the same time.
struct KeyRelease {
    std::uint8_t code = 0;
    xcb_timestamp_t time = 0;
};

// Spare key codes that a typing gave symbols of their own, to be given back
// their old (empty) rows once every client had time to read the changed map.
struct BorrowedKeys {
    std::vector<std::uint8_t> codes;
    std::chrono::steady_clock::time_point until;
};

// A paste larger than one property, sent a part at a time (INCR): the next
// part goes when the requestor has deleted the one before. The bytes are a
// copy of the text, or read from the close-up's file part by part, so that
// a picture is never held whole.
struct ClipboardTransfer {
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0;
    xcb_atom_t type = 0;
    std::string text;
    UniqueFd file;
    std::uint64_t sent = 0;
    std::uint64_t size = 0;
    // A requestor silent past this is taken to have gone.
    std::chrono::steady_clock::time_point until;
};

struct X11State {
    xcb_connection_t* conn = nullptr;
    const xcb_screen_t* screen = nullptr;  // from the setup; its size is read per shot
    xcb_window_t root = 0;
    AtomTable atoms;
    bool randrMonitors = false;  // RandR 1.5 (GetMonitors) usable
    bool sharedMemory = false;   // MIT-SHM with memory files usable
    // The root window's pixel layout; none when shots cannot be taken.
    std::optional<PixelFormat> format = PixelFormat{};

    // Keyboard mapping: keysymsPerKeycode entries per key code from minKeycode.
    std::uint8_t minKeycode = 0;
    std::vector<xcb_keysym_t> keysyms;
    int keysymsPerKeycode = 0;
    std::vector<KeyGrab> grabs;  // every GrabKey since the last ungrab, refused ones too
    // The markup hotkey's grab, when it holds one: a press that matches it
    // starts a marked-up shot.
    std::optional<KeyGrab> markupGrab;
    std::optional<KeyRelease> lastRelease;

    xcb_cursor_t cursor = 0;
    xcb_window_t overlay = 0;  // also the CLIPBOARD owner
    xcb_gcontext_t gc = 0;

    std::optional<ActiveShot> shot;
    bool active() const { return shot.has_value(); }
    bool dragging() const { return shot && shot->dragging; }

    std::string clipboard;
    // The close-up's file, offered as image/png beside the text; "" for the
    // text alone. Read only when a paste asks for it.
    std::string clipboardPicture;
    std::vector<ClipboardTransfer> transfers;
    // Set while a shot is taken for an agent (peekaroo mcp): its answer is
    // written here instead of the clipboard.
    AgentShot* agent = nullptr;
    // The resident program's socket for agents' requests (x11/door.cpp).
    std::shared_ptr<AgentDoor> door;

    // pasteInto: the window focused when the hotkey was pressed, whether
    // "this desktop does not let Peekaroo type" was said already, and the
    // keys a typing borrowed.
    xcb_window_t cameFrom = 0;
    bool cannotTypeSaid = false;
    std::optional<BorrowedKeys> borrowed;
    // Events that came while a typing answered pastes, handled after it in
    // the order they came.
    std::deque<Reply<xcb_generic_event_t>> deferred;

    // One upload band, reused for every PutImage.
    std::vector<std::uint8_t> band;
};

}  // namespace peekaroo::x11
