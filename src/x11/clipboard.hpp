// The CLIPBOARD selection, owned by the overlay window and served from the
// event loop for as long as no other client takes it.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <optional>
#include <string>

#include "deliver/deliver.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

// Takes CLIPBOARD with `content`; the ownership is in place on return.
// Nothing is read of the picture until a paste asks for it.
void setClipboard(X11State& xs, const ClipboardContent& content);

// Answers one paste: TARGETS, the text as UTF8_STRING, STRING, TEXT,
// text/plain and text/plain;charset=utf-8, and the close-up as image/png
// while there is one; anything else is refused with property None. What
// does not fit in one property goes by INCR.
void serveClipboard(X11State& xs, const xcb_selection_request_event_t& request);

// An event that belongs to the clipboard (a paste, the deletion an INCR
// transfer waits for, a requestor's window gone), handled; false for any
// other.
bool answerClipboard(X11State& xs, const xcb_generic_event_t& event);

// When the next transfer gives up on a silent requestor, if any is under
// way; dropSilentTransfers drops those whose time is up.
std::optional<std::chrono::steady_clock::time_point> transferDeadline(const X11State& xs);
void dropSilentTransfers(X11State& xs);

}  // namespace peekaroo::x11
