// The frozen screen on a full-screen overlay, and the drag drawn on it.
#pragma once

#include <xcb/xcb.h>

#include <optional>

#include "render/render.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

// Made once at start-up and kept for the whole run.
void makeCursor(x11State& x);
void makeOverlay(x11State& x);  // after makeCursor; left unmapped

// The root window as a picture of the setup's screen size, or nothing.
std::optional<Picture> captureRoot(x11State& x);

// Draws `part` of `picture` into `drawable` with the part's top-left corner
// at (dx, dy), in bands of at most bandBytes pixel bytes (one row at least).
void putImage(x11State& x, xcb_drawable_t drawable, int dx, int dy, const Picture& picture,
              Rectangle part);

// Freezes the screen, shows it dimmed and grabs pointer and keyboard; tells
// the user and changes nothing when the screen cannot be read.
void begin(x11State& x);

// Restores the dimmed background and draws the selection undimmed, outlined.
void paint(x11State& x);

// Takes the overlay down and ends the shot without writing it.
void cancel(x11State& x);

// Gives the memory of a finished shot back to the system.
void releaseMemory();

}  // namespace peekaroo::x11
