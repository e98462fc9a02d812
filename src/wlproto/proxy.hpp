// The part every extension binding shares: ownership of one wl_proxy, the
// sending of requests with their result, and the decoding of events into
// handler sets. libwayland keeps the object table and marshals; a binding
// only names opcodes, argument types and event records.
#pragma once

#include <wayland-client-core.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "core/error.hpp"

namespace peekaroo::wlproto {

// libwayland reports a failed send only through the connection's error state
// (and a null proxy for a constructor), so that is what a request returns.
Result<void> sendResult(wl_display* display, bool made = true);

// Owns a client-side proxy. Dropping it frees only the client's record
// (wl_proxy_destroy); the protocol's destroy request is the binding's job.
class proxyBase {
public:
    proxyBase() = default;
    proxyBase(wl_display* display, wl_proxy* proxy) : display_(display), proxy_(proxy) {}
    proxyBase(const proxyBase&) = delete;
    proxyBase& operator=(const proxyBase&) = delete;
    virtual ~proxyBase() {
        if (proxy_) wl_proxy_destroy(proxy_);
    }

    wl_display* display() const { return display_; }
    wl_proxy* proxy() const { return proxy_; }
    std::uint32_t id() const { return proxy_ ? wl_proxy_get_id(proxy_) : 0; }
    std::uint32_t version() const { return proxy_ ? wl_proxy_get_version(proxy_) : 0; }

protected:
    // A request that makes no object, its arguments in wire order.
    template <class... Args>
    Result<void> send(std::uint32_t opcode, Args... args) {
        wl_proxy_marshal_flags(proxy_, opcode, nullptr, wl_proxy_get_version(proxy_), 0, args...);
        return sendResult(display_);
    }

    wl_display* display_ = nullptr;
    wl_proxy* proxy_ = nullptr;
};

// A request that makes an object gives it back together with the send's
// result; the object stays registered even when the send failed.
template <class T>
struct made {
    std::unique_ptr<T> object;
    Result<void> sent;
};

// Sends a request of `parent` (or wl_registry.bind) that makes a new `T` of
// `interface`, and wraps the proxy libwayland made for it.
template <class T, class... Args>
made<T> sendMaking(wl_display* display, wl_proxy* parent, std::uint32_t opcode,
                   const wl_interface* interface, std::uint32_t version, Args... args) {
    wl_proxy* proxy = wl_proxy_marshal_flags(parent, opcode, interface, version, 0, args...);
    made<T> result;
    if (proxy) result.object = std::make_unique<T>(display, proxy);
    result.sent = sendResult(display, proxy != nullptr);
    return result;
}

// A set keyed by the handler itself: adding twice holds it once.
template <class Handler>
using handlerSet = std::set<Handler*>;

// Adds under the object's lock, ignoring a missing handler.
template <class Handler>
void addHandler(std::shared_mutex& mu, handlerSet<Handler>& set, Handler* handler) {
    if (!handler) return;
    std::unique_lock lock(mu);
    set.insert(handler);
}

// How many arguments an event of this signature carries ("3uuu" has three):
// the dispatchers read no more than the message really has.
int argumentCount(const wl_message* message);

// The first `count` arguments as unsigned 32-bit values, or false when the
// message has fewer than its decoder expects.
bool readUnsigned(const wl_message* message, const wl_argument* args, int count,
                  std::uint32_t* out);

// One event to its handler set: nothing is read when nobody listens; else
// the record (unsigned 32-bit fields in wire order) is built and every
// handler called under the object's lock held for reading.
template <class Event, class Handler, class Call>
void deliver(std::shared_mutex& mu, const handlerSet<Handler>& set, const wl_message* message,
             const wl_argument* args, Call call) {
    constexpr int count = sizeof(Event) / sizeof(std::uint32_t);
    if (set.empty()) return;
    Event event{};
    if constexpr (count > 0) {
        std::uint32_t values[count];
        if (!readUnsigned(message, args, count, values)) return;
        std::memcpy(&event, values, sizeof(Event));
    }
    std::shared_lock lock(mu);
    for (Handler* handler : set) call(handler, event);
}

// The dispatcher libwayland calls for an object of type T, whose Dispatch
// decodes the event. A handler's failure never unwinds through libwayland.
template <class T>
int dispatchTo(const void* implementation, void*, std::uint32_t opcode, const wl_message* message,
               wl_argument* args) {
    try {
        static_cast<T*>(const_cast<void*>(implementation))->Dispatch(opcode, message, args);
    } catch (...) {
    }
    return 0;
}

}  // namespace peekaroo::wlproto
