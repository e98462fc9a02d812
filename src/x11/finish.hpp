// The end of a drag: the window and monitor under the selection, the cut of
// the frozen screen, and the hand-over to the shot writer.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "render/render.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

struct windowInfo {
    std::string appName;
    std::string title;
};

// The first button went down at `at`: the drag begins, kept to the monitor
// under that point.
void startDrag(x11State& xs, point at);

// Writes the shot, unless the drag was under 4 pixels either way.
void finish(x11State& xs);

// The topmost viewable top-level window containing the point; both texts
// empty when there is none.
windowInfo windowAt(x11State& xs, point p);

// The RandR monitor containing the point, or `screen` (the whole root).
Rectangle monitorRect(x11State& xs, point p, Rectangle screen);

// A property of the given type as text without its trailing NULs; empty when
// missing, of another type, or unreadable.
std::string textProperty(x11State& xs, xcb_window_t window, std::string_view name,
                         std::string_view type);

// The first 32-bit CARDINAL of a property, 0 when there is none.
std::uint32_t cardinalProperty(x11State& xs, xcb_window_t window, std::string_view name);

// The command name of a local process, white space trimmed; empty when the
// process cannot be read.
std::string processName(std::uint32_t pid);

}  // namespace peekaroo::x11
