// Talking to the compositor over the connection: round trips, dispatching
// with a deadline, whether a request went out, and the connection's own
// failure as a sentence.
#pragma once

#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <optional>
#include <span>

#include "core/error.hpp"

namespace peekaroo::wayland {

Result<void> roundTrip(wl_display* display);
// `others`: one of the other descriptors waited on is ready, and nothing
// came from the compositor.
enum class Dispatched { event, timedOut, broken, others };
// Reads and handles what the compositor sent, waiting at most until
// `deadline` when one is given; with `others`, also until one of them is
// ready (their revents say which).
Dispatched dispatchEvents(wl_display* display,
                          std::optional<std::chrono::steady_clock::time_point> deadline = {},
                          std::span<pollfd> others = {});
// The connection's own failure as a sentence, for a broken round trip.
Error connectionError(wl_display* display);
// libwayland tells of a request it could not send only through the
// connection's error, and of one that makes an object also by making none
// (`made` null): what a caller that needs the request checks.
Result<void> requestSent(wl_display* display);
Result<void> requestSent(wl_display* display, const void* made);

}  // namespace peekaroo::wayland
