// What the program asks the X server about windows: the top-level under a
// point and its names, the monitor round a point, the window with the focus,
// and the properties those are read from.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "render/render.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

struct WindowInfo {
    std::string appName;
    std::string title;
};

// The topmost viewable top-level window containing the point; both texts
// empty when there is none.
WindowInfo windowAt(X11State& xs, Point p);

// The RandR monitor containing the point, or `screen` (the whole root).
Rectangle monitorRect(X11State& xs, Point p, Rectangle screen);

// A property of the given type as text without its trailing NULs; empty when
// missing, of another type, or unreadable.
std::string textProperty(X11State& xs, xcb_window_t window, std::string_view name,
                         std::string_view type);

// The first 32-bit CARDINAL of a property, 0 when there is none.
std::uint32_t cardinalProperty(X11State& xs, xcb_window_t window, std::string_view name);

// The command name of a local process, white space trimmed; empty when the
// process cannot be read.
std::string processName(std::uint32_t pid);

// The window with the keyboard focus now; 0 when the focus is on no window
// (None, PointerRoot or the root).
xcb_window_t focusedWindow(X11State& xs);

}  // namespace peekaroo::x11
