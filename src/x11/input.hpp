// Where each input event of the overlay goes: to the hotkey while idle, to
// the single shot's drag, or to the marked-up shot's spots and notes.
#pragma once

#include <xcb/xcb.h>

#include "x11/state.hpp"

namespace peekaroo::x11 {

// Every key press: starts a shot while idle (only the hotkeys' grabs deliver
// keys then); during a shot Escape or the hotkey's key cancels it. A press
// the server's autorepeat made of a held key does neither.
void onKeyPress(X11State& xs, const xcb_key_press_event_t& event);

// Every key release, kept to tell autorepeat from a new press.
void onKeyRelease(X11State& xs, const xcb_key_release_event_t& event);

void onButtonPress(X11State& xs, const xcb_button_press_event_t& event);
void onMotion(X11State& xs, const xcb_motion_notify_event_t& event);
void onButtonRelease(X11State& xs, const xcb_button_release_event_t& event);

// An Expose of the overlay, which carries its full sequence number.
void onExpose(X11State& xs, const xcb_generic_event_t& event);

}  // namespace peekaroo::x11
