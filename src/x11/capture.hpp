// The frozen screen read from the X server: the root window's pixels in
// bands, through shared memory where the server offers it.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "render/render.hpp"
#include "x11/shm.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

// The root window's size now: screens change size while the program runs
// (a laptop undocked, xrandr --fb). None when the server does not answer.
std::optional<Point> rootSize(X11State& xs);

// The root window, width x height from its top-left corner, as the server
// sends it (through `ring` when given); the cause when the server refuses or
// sends too little.
Result<FrozenScreen> captureRoot(X11State& xs, int width, int height,
                                 const SharedRing* ring = nullptr);

}  // namespace peekaroo::x11
