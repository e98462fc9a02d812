// The global hotkeys: their text as X11 masks and symbols, and the passive
// grabs on the root window.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

struct HotkeyCode {
    std::uint16_t mask = 0;  // X11 modifier mask
    xcb_keysym_t keysym = 0;
    bool operator==(const HotkeyCode&) const = default;
};

// The hotkey text as an X11 modifier mask and keysym.
Result<HotkeyCode> hotkeyX11(std::string_view text);

// The extra modifiers grabbed beside the hotkey's own, so that Caps Lock and
// Num Lock do not get in the way: none, Lock, Mod2, Lock + Mod2.
inline constexpr std::uint16_t lockVariants[4] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                  XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Drops the previous grabs, then grabs the hotkey in the four lock variants.
// Returns the first refusal; the variants that worked stay grabbed.
Result<void> grabHotkey(X11State& xs, std::string_view text);

// Grabs the markup hotkey like the hotkey, adding to the grabs; refuses one
// that is the hotkey itself or has no key. Call after grabHotkey.
Result<void> grabMarkupHotkey(X11State& xs, std::string_view text, std::string_view hotkey);

}  // namespace peekaroo::x11
