// Talking to the compositor over the connection: round trips, dispatching
// with a deadline, whether a request went out, and the connection's own
// failure as a sentence.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <optional>

#include "core/error.hpp"

namespace peekaroo::wayland {

Result<void> roundTrip(wl_display* display);
enum class Dispatched { event, timedOut, broken };
// Reads and handles what the compositor sent, waiting at most until
// `deadline` when one is given.
Dispatched dispatchEvents(wl_display* display,
                    std::optional<std::chrono::steady_clock::time_point> deadline = {});
// The connection's own failure as a sentence, for a broken round trip.
Error connectionError(wl_display* display);
// libwayland tells of a request it could not send only through the
// connection's error, and of one that makes an object also by making none
// (`made` null): what a caller that needs the request checks.
Result<void> requestSent(wl_display* display);
Result<void> requestSent(wl_display* display, const void* made);

}  // namespace peekaroo::wayland
