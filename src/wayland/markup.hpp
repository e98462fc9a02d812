// The marked-up shot of `peekaroo --markup` on Wayland: spots and notes
// drawn on each screen's overlay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "wayland/state.hpp"

namespace peekaroo::wayland {

// Makes the run a marked-up shot; before the overlay is shown.
void beginMarkup(wlApp& app);
// Between events: once every overlay shows, `prepare` (the keymap read for
// the notes), then the fonts and the hint.
void markupOverlayShown(wlApp& app, void (*prepare)(wlApp&));
void markupButton(wlApp& app, std::uint32_t button, bool pressed);
// The pointer moved during a drag (`end` on `dragOn`).
void markupMotion(wlApp& app);
void markupKey(wlApp& app, std::uint32_t keysym, const std::string& text);
// The screen's overlay must be drawn whole again (it changed size).
void markupRedraw(wlScreen& screen);
// A buffer of the screen came back: what waited is shown.
void markupReleased(wlScreen& screen);
// When a change, held for a frame the compositor has not answered, must be
// shown anyway; then showing it.
std::optional<std::chrono::steady_clock::time_point> markupFrameDue(const wlApp& app);
void showLateMarkup(wlApp& app);
// The screen's overlay went; true when that cancelled the shot.
bool markupScreenLost(wlApp& app, wlScreen& screen);
// Whether there is a shot to write, and writing it once the overlay is
// hidden, as finish does.
bool markupHasSpots(const wlApp& app);
std::optional<FinishedShot> finishMarkup(wlApp& app);

}  // namespace peekaroo::wayland
