// The end of a drag: the cut of the frozen screen under the selection, with
// its window and monitor, and the hand-over to the shot writer.
#pragma once

#include "render/render.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

// The first button went down at `at`: the drag begins, kept to the monitor
// under that point.
void startDrag(x11State& xs, point at);

// Writes the shot, unless the drag was under 4 pixels either way.
void finish(x11State& xs);

}  // namespace peekaroo::x11
