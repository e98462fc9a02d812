// The marked-up shot on X11: several spots dragged on the same frozen
// screen, a note typed beside each, then one shot folder for all of them.
#pragma once

#include <xcb/xcb.h>

#include "x11/state.hpp"

namespace peekaroo::x11 {

// Freezes the screen like a single shot, then opens the text libraries and
// the keyboard layout and shows the hint.
void beginMarkup(X11State& xs, Settings current);

// A key press that is the markup hotkey (its key and modifiers, Caps Lock and
// Num Lock aside).
bool markupHotkeyPress(const X11State& xs, const xcb_key_press_event_t& event);

// Input while a marked-up shot is under way. `repeated` marks a press made
// by the server's autorepeat.
void markupKey(X11State& xs, const xcb_key_press_event_t& event, bool repeated);
void markupButtonPress(X11State& xs, const xcb_button_press_event_t& event);
void markupMotion(X11State& xs, Point at);
void markupButtonRelease(X11State& xs, const xcb_button_release_event_t& event);

// The keyboard mapping changed (another layout chosen): notes follow it.
void markupKeyboardChanged(X11State& xs);

// Draws `area` of the overlay again (an Expose).
void markupRepaint(X11State& xs, Rectangle area);

}  // namespace peekaroo::x11
