// The marked-up shot of `peekaroo --markup` on Wayland: spots and notes
// drawn on each screen's overlay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "wayland/state.hpp"

namespace peekaroo::wayland {

// Reads `area` (upright picture pixels) of the screen's frozen picture into
// an RGBA tile, lets `decorate` draw on it, and writes it into the buffer in
// the orientation the buffer keeps the picture.
void drawUpright(WlScreen& screen, WlBuffer& buffer, Rectangle area,
                 const std::function<void(Picture& tile, Rectangle area)>& decorate);

// Makes the run a marked-up shot; before the overlay is shown.
void beginMarkup(WlApp& app);
// Between events: once every overlay shows, `prepare` (the keymap read for
// the notes), then the fonts and the hint.
void markupOverlayShown(WlApp& app, void (*prepare)(WlApp&));
void markupButton(WlApp& app, std::uint32_t button, bool pressed);
// The pointer moved during a drag (`end` on `dragOn`).
void markupMotion(WlApp& app);
void markupKey(WlApp& app, std::uint32_t keysym, const std::string& text);
// The screen's overlay must be drawn whole again (it changed size).
void markupRedraw(WlScreen& screen);
// A buffer of the screen came back: what waited is shown.
void markupReleased(WlScreen& screen);
// When a change, held for a frame the compositor has not answered, must be
// shown anyway; then showing it.
std::optional<std::chrono::steady_clock::time_point> markupFrameDue(const WlApp& app);
void showLateMarkup(WlApp& app);
// The screen's overlay went; true when that cancelled the shot.
bool markupScreenLost(WlApp& app, WlScreen& screen);
// Whether there is a shot to write, and writing it once the overlay is
// hidden, as finish does.
bool markupHasSpots(const WlApp& app);
std::optional<FinishedShot> finishMarkup(WlApp& app);

}  // namespace peekaroo::wayland
