// The server's keyboard table: which key codes carry which symbols. The
// hotkey grabs, the key routing, the notes and the typing all read it.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>

#include "x11/state.hpp"

namespace peekaroo::x11 {

inline constexpr xcb_keysym_t escapeKeysym = 0xFF1B;

// A key code carrying `keysym`, or 0: the lowest whose unshifted symbol it
// is, else the lowest carrying it in any later column (on an AZERTY map "1"
// is the shifted symbol of its key).
std::uint8_t keycodeFor(const X11State& xs, xcb_keysym_t keysym);

// The unshifted symbol of a key code, 0 when the table has none.
xcb_keysym_t keysymOf(const X11State& xs, std::uint8_t keycode);

// Whether any column of the key code's row holds `keysym`.
bool keyCarries(const X11State& xs, std::uint8_t keycode, xcb_keysym_t keysym);

// Reads the keyboard mapping; a failed read keeps the previous table.
void loadKeyboard(X11State& xs);

}  // namespace peekaroo::x11
