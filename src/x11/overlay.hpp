// The frozen screen on a full-screen overlay, and the drag drawn on it.
#pragma once

#include <xcb/xcb.h>

#include "render/render.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

// Made once at start-up and kept for the whole run.
void makeCursor(x11State& x);
void makeOverlay(x11State& x);  // after makeCursor; left unmapped

// The root window of the setup's screen size, as the server sends it; empty
// when the server refuses or sends too little. When `copy` is a pixmap the
// server also copies the root into it, under a server grab so that both
// hold the very same screen.
frozenScreen captureRoot(x11State& x, xcb_pixmap_t copy);

// Draws `part` of the frozen screen into `drawable` with the part's top-left
// corner at (dx, dy), in bands of at most bandBytes pixel bytes (one row at
// least).
void putImage(x11State& x, xcb_drawable_t drawable, int dx, int dy, const frozenScreen& screen,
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
