// The end of a drag: the cut of the frozen screen under the selection, with
// its window and monitor, and the hand-over to the shot writer.
#pragma once

#include "deliver/deliver.hpp"
#include "render/render.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

// The first button went down at `at`: the drag begins, kept to the monitor
// under that point.
void startDrag(X11State& xs, Point at);

// Writes the shot, unless the drag was under 4 pixels either way.
void finishShot(X11State& xs);

// What follows a written shot on X11, single or marked-up: the clipboard
// (owned by the overlay window), the confirmation and the reading, then the
// memory given back and the typing where the user came from.
void deliverOnX11(X11State& xs, const WrittenShot& shot, TextJob reading,
                  const Settings& chosen);

}  // namespace peekaroo::x11
