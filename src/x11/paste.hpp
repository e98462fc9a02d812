// pasteInto on X11: the clipboard text typed with XTEST into the window the
// user came from, or into the most recently used window of a named program.
#pragma once

#include <xcb/xcb.h>

#include <string>

#include "x11/state.hpp"

namespace peekaroo::x11 {

// After a shot whose text is on the clipboard: types `text` where the
// pasteInto setting says, or tells why nothing was typed. `cameFrom` is the
// window that had the focus when the hotkey was pressed.
void pasteAfterShot(X11State& xs, xcb_window_t cameFrom, const std::string& text,
                    const Settings& current);

// Gives the spare keys a typing borrowed back their own (empty) symbols once
// the deadline has passed, or at once with `now`; the event loop calls it.
void restoreKeys(X11State& xs, bool now = false);

}  // namespace peekaroo::x11
