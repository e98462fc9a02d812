// The CLIPBOARD selection, owned by the overlay window and served from the
// event loop for as long as no other client takes it.
#pragma once

#include <xcb/xcb.h>

#include <string>

#include "x11/state.hpp"

namespace peekaroo::x11 {

// Takes CLIPBOARD with `text`; the ownership is in place on return.
void setClipboard(X11State& xs, const std::string& text);

// Answers one paste: TARGETS, UTF8_STRING and STRING; anything else is
// refused with property None.
void serveClipboard(X11State& xs, const xcb_selection_request_event_t& request);

}  // namespace peekaroo::x11
