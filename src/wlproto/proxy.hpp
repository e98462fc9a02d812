// The part every extension binding shares: ownership of one wl_proxy and the
// error of a request send. libwayland keeps the object table and marshals;
// a binding only names opcodes, argument types and event decoding.
#pragma once

#include <wayland-client-core.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "core/error.hpp"

namespace peekaroo::wlproto {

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
    wl_display* display_ = nullptr;
    wl_proxy* proxy_ = nullptr;
};

// libwayland reports a failed send only through the connection's error state
// (and a null proxy for a constructor), so that is what a request returns.
Result<void> sendResult(wl_display* display, bool made = true);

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

}  // namespace peekaroo::wlproto

namespace peekaroo::wlproto {

// A request that makes an object gives it back together with the send's
// result; the object stays registered even when the send failed.
template <class T>
struct made {
    std::unique_ptr<T> object;
    Result<void> sent;
};

// How many arguments an event of this signature carries ("3uuu" has three):
// the dispatchers read no more than the message really has.
int argumentCount(const wl_message* message);

// The first `count` arguments as unsigned 32-bit values, or false when the
// message has fewer than its decoder expects.
bool readUnsigned(const wl_message* message, const wl_argument* args, int count,
                  std::uint32_t* out);

}  // namespace peekaroo::wlproto
