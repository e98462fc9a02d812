// The X11 front end's process-wide state, owned by the event-loop thread, and
// the small owning wrappers every unit uses for xcb replies.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/unique_fd.hpp"
#include "render/render.hpp"
#include "store/store.hpp"

namespace peekaroo::x11 {

// xcb hands out replies, events and errors as malloc'd blocks.
template <class T>
using Reply = CHandle<T, std::free>;
using ErrorReply = Reply<xcb_generic_error_t>;

// Waits for a reply; an error reply reads as no reply (and is freed).
// Usage: auto r = reply<xcb_get_geometry_reply>(conn, cookie);
template <auto ReplyFn, class Cookie>
auto reply(xcb_connection_t* conn, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    auto* r = ReplyFn(conn, cookie, &error);
    std::free(error);
    return Reply<std::remove_pointer_t<decltype(r)>>(r);
}

// Sends GetInputFocus and waits for it: everything sent before has then been
// processed by the server.
void roundTrip(xcb_connection_t* conn);

struct point {
    int x = 0;
    int y = 0;
    bool operator==(const point&) const = default;
};

// Interned in this order at start-up.
inline constexpr std::array<std::string_view, 12> atomNames = {
    "CLIPBOARD",    "TARGETS",     "UTF8_STRING",
    "STRING",       "ATOM",        "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_NAME", "_NET_WM_PID", "WM_NAME",
    "WM_CLASS",     "CARDINAL",    "WINDOW"};

// Atom by name; a name that was not interned (or whose interning failed)
// reads as None.
struct atomTable {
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
struct frozenScreen {
    Reply<xcb_get_image_reply_t> image;
    int width = 0;
    int height = 0;

    explicit operator bool() const { return image != nullptr; }
    Rectangle rect() const { return {0, 0, width, height}; }
    std::size_t stride() const { return std::size_t(width) * 4; }
    const std::uint8_t* data() const { return xcb_get_image_data(image.get()); }
    const std::uint8_t* row(int y) const { return data() + stride() * std::size_t(y); }
};

struct keyGrab {
    std::uint16_t mods = 0;
    std::uint8_t code = 0;
};

struct x11State {
    xcb_connection_t* conn = nullptr;
    const xcb_screen_t* screen = nullptr;  // from the setup; not refreshed on resizes
    xcb_window_t root = 0;
    atomTable atoms;
    bool randrMonitors = false;  // RandR 1.5 (GetMonitors) usable

    // Keyboard mapping: keysymsPerKeycode entries per key code from minKeycode.
    std::uint8_t minKeycode = 0;
    std::vector<xcb_keysym_t> keysyms;
    int keysymsPerKeycode = 0;
    std::vector<keyGrab> grabs;  // every GrabKey since the last ungrab, refused ones too

    xcb_cursor_t cursor = 0;
    xcb_window_t overlay = 0;  // also the CLIPBOARD owner
    xcb_gcontext_t gc = 0;
    xcb_pixmap_t backdrop = 0;  // dimmed frozen screen while a shot is under way
    // The undimmed frozen screen, kept by the server while a shot is under
    // way so that a repaint copies the selection instead of uploading it; 0
    // when the server could not make it (repaints then upload from `shot`).
    xcb_pixmap_t bright = 0;
    xcb_gcontext_t copyGc = 0;  // includes inferiors, no graphics exposures
    // What the last repaint drew over the background (selection and
    // outline); everything else on the overlay shows the background.
    Rectangle painted;

    frozenScreen shot;
    wallTime shotTime;
    bool active = false;
    bool dragging = false;
    point start, current;

    std::string clipboard;

    // One upload band, reused for every PutImage.
    std::vector<std::uint8_t> band;
};

}  // namespace peekaroo::x11
