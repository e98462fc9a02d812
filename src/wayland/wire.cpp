// What every unit that talks to the compositor shares: a round trip, the
// wait for events with a deadline, and the connection's failure as a
// sentence.
#include "wayland/wire.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace peekaroo::wayland {

Error connectionError(wl_display* display) {
    int err = wl_display_get_error(display);
    if (err == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        return Error{"the compositor reported protocol error " + std::to_string(code) + " on " +
                     (interface ? interface->name : "an object")};
    }
    return systemError("the connection to the compositor failed", err ? err : EPIPE);
}

Result<void> requestSent(wl_display* display) {
    if (int err = wl_display_get_error(display); err != 0)
        return std::unexpected(systemError("could not send to the compositor", err));
    return {};
}

Result<void> requestSent(wl_display* display, const void* made) {
    if (auto sent = requestSent(display); !sent) return sent;
    if (!made) return std::unexpected(systemError("could not send to the compositor", ENOMEM));
    return {};
}

Result<void> roundTrip(wl_display* display) {
    if (wl_display_roundtrip(display) < 0) return std::unexpected(connectionError(display));
    return {};
}

Dispatched dispatchEvents(wl_display* display,
                          std::optional<std::chrono::steady_clock::time_point> deadline,
                          std::span<pollfd> others) {
    // Events already read (during a round trip, say) come first: the caller
    // must see their effect before we wait for more.
    if (wl_display_prepare_read(display) != 0)
        return wl_display_dispatch_pending(display) < 0 ? Dispatched::broken : Dispatched::event;
    // Requests made by handlers must reach the compositor before we wait
    // for its answer; a full socket is waited out like any other read.
    while (wl_display_flush(display) < 0) {
        if (errno != EAGAIN) {
            wl_display_cancel_read(display);
            return Dispatched::broken;
        }
        pollfd out{wl_display_get_fd(display), POLLOUT, 0};
        ::poll(&out, 1, -1);
    }
    // The compositor's descriptor first, then the others; the overlay's
    // loop, which waits for the compositor alone, allocates nothing.
    pollfd alone{wl_display_get_fd(display), POLLIN, 0};
    std::vector<pollfd> many;
    if (!others.empty()) {
        many.reserve(1 + others.size());
        many.push_back(alone);
        many.insert(many.end(), others.begin(), others.end());
    }
    pollfd* waited = many.empty() ? &alone : many.data();
    const nfds_t count = many.empty() ? 1 : nfds_t(many.size());
    while (true) {
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                wl_display_cancel_read(display);
                return Dispatched::timedOut;
            }
            timeout = int(std::min<long long>(left.count(), 1 << 30));
        }
        int ready = ::poll(waited, count, timeout);
        if (ready > 0 && waited[0].revents == 0) {
            wl_display_cancel_read(display);
            for (std::size_t i = 0; i < others.size(); ++i)
                others[i].revents = waited[i + 1].revents;
            return Dispatched::others;
        }
        if (ready > 0) break;
        if (ready == 0) continue;  // the deadline check above ends the wait
        if (errno != EINTR) {
            wl_display_cancel_read(display);
            return Dispatched::broken;
        }
    }
    if (wl_display_read_events(display) < 0) return Dispatched::broken;
    if (wl_display_dispatch_pending(display) < 0) return Dispatched::broken;
    return Dispatched::event;
}

}  // namespace peekaroo::wayland
