// The keyboard: the compositor's keymap, Escape, and keys that repeat in a
// note.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "wayland/state.hpp"

namespace peekaroo::wayland {

extern const wl_keyboard_listener keyboardListener;
// A key of the single shot (Escape cancels), and of the marked-up one (it
// types into a note, and repeats while held).
void singleKey(WlApp& app, std::uint32_t key, bool pressed);
void markedUpKey(WlApp& app, std::uint32_t key, bool pressed);

// Keys held down in a note type again (markup only): when the next one is
// due, and typing it when it is.
std::optional<std::chrono::steady_clock::time_point> repeatDeadline(const WlApp& app);
void repeatKeys(WlApp& app);
// The keymap read and the typing made before the first key comes.
void prepareTyping(WlApp& app);

}  // namespace peekaroo::wayland
