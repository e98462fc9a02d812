// The frozen screen on a full-screen overlay, and the drag drawn on it.
#pragma once

#include <xcb/xcb.h>

#include "core/error.hpp"
#include "render/render.hpp"
#include "x11/shm.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

// Made once at start-up and kept for the whole run.
void makeCursor(X11State& xs);
void makeOverlay(X11State& xs);  // after makeCursor; left unmapped

// Draws `part` of the frozen screen into `drawable` with the part's top-left
// corner at (dx, dy), in bands of at most bandBytes pixel bytes (one row at
// least).
void putImage(X11State& xs, xcb_drawable_t drawable, int dx, int dy, const FrozenScreen& screen,
              Rectangle part);

// Draws `tile`, RGBA pixels covering `area`, into the overlay.
void putTile(X11State& xs, const Picture& tile, Rectangle area);

// Shows the agent's question on a hint line over the dimmed screen of a
// single shot, on the monitor of the pointer; without the fonts the shot
// goes on without it.
void showAskedHint(X11State& xs, const AgentAsk& ask);

// Freezes the screen, shows it dimmed and grabs pointer and keyboard, the
// shot going by the settings `current` throughout; tells the user (and says
// why on standard error) and changes nothing when the screen cannot be read
// or the memory for it cannot be had. With readText on, the reading child
// starts loading the engine now.
void beginShot(X11State& xs, Settings current);

// After a motion: draws again what changed between the selection shown and
// the dragged one (undimmed inside, dimmed outside) and the outline.
void paintOverlay(X11State& xs);

// An Expose of the single-spot overlay: draws that area again.
void exposed(X11State& xs, Rectangle area);

// Takes the overlay down and ends the shot without writing it; the reading
// prepared for it is let go.
void cancelShot(X11State& xs);

// Takes the overlay down for a shot that is about to be written: what was
// prepared for its reading stays until the shot has been handed on.
void takeDown(X11State& xs);

// Gives the memory of a finished shot back to the system.
void releaseMemory();

}  // namespace peekaroo::x11
