// Start-up steps and the event dispatch of the X11 session, for runX11 and
// for tests that drive a session of their own.
#pragma once

#include <xcb/xcb.h>

#include "x11/state.hpp"

namespace peekaroo::x11 {

// Interns the atoms of atomNames; a failed one stays None.
void internAtoms(X11State& xs);

// RandR 1.5 or later is there, so GetMonitors may be asked.
bool monitorsAvailable(xcb_connection_t* conn);

// Flushes, waits for one event and handles it to its end. False when the
// connection has ended.
bool dispatchEvents(X11State& xs);

// Handles one event to its end. Key and pointer events that another client
// sent with SendEvent are ignored.
void handleEvent(X11State& xs, const xcb_generic_event_t& event);

}  // namespace peekaroo::x11
