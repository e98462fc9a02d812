// Owning wrappers for what xcb hands out, and the round trip every unit uses
// to know that the server has processed what was sent.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "core/unique_fd.hpp"

namespace peekaroo::x11 {

// xcb hands out replies, events and errors as malloc'd blocks.
template <class T>
using Reply = CHandle<T, std::free>;
using ErrorReply = Reply<xcb_generic_error_t>;

// Waits for a reply; an error reply reads as no reply (and is freed).
// Usage: auto r = reply<xcb_get_geometry_reply>(conn, cookie);
template <auto ReplyFn, class Cookie>
auto reply(xcb_connection_t* conn, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    auto* r = ReplyFn(conn, cookie, &error);
    std::free(error);
    return Reply<std::remove_pointer_t<decltype(r)>>(r);
}

// Why a request came back without a reply, for a message's cause: the
// server's refusal by its name, or the connection broken under it.
std::string refusalCause(xcb_connection_t* conn, const xcb_generic_error_t* error);

// Sends GetInputFocus and waits for it: everything sent before has then been
// processed by the server.
void roundTrip(xcb_connection_t* conn);

}  // namespace peekaroo::x11
