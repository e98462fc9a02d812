// The screens' pictures from the desktop portal's one picture of the whole
// desktop.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/picture.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {

Result<void> captureWithPortal(WlApp& app);
Result<void> sliceDesktop(WlApp& app, const std::string& uri);
// The screen's rectangle in the desktop's logical space: xdg-output's where
// the compositor told it, else its wl_output position and its mode divided
// by its scale.
Rectangle logicalRect(const WlScreen& screen);

}  // namespace peekaroo::wayland
