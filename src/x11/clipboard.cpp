#include "x11/clipboard.hpp"

#include <cstring>

namespace peekaroo::x11 {

namespace {

// Bytes of property data that fit in one ChangeProperty (24 bytes of header)
// on this connection, BIG-REQUESTS included.
std::size_t largestProperty(xcb_connection_t* conn) {
    std::size_t words = xcb_get_maximum_request_length(conn);
    return words > 6 ? (words - 6) * 4 : 0;
}

}  // namespace

void setClipboard(X11State& xs, const std::string& text) {
    xs.clipboard = text;
    xcb_set_selection_owner(xs.conn, xs.overlay, xs.atoms["CLIPBOARD"], XCB_CURRENT_TIME);
    roundTrip(xs.conn);
}

void serveClipboard(X11State& xs, const xcb_selection_request_event_t& request) {
    xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    xcb_atom_t targets = xs.atoms["TARGETS"];
    xcb_atom_t utf8 = xs.atoms["UTF8_STRING"];
    xcb_atom_t string = xs.atoms["STRING"];
    // An atom that failed to intern is None and must not match a request.
    auto is = [&](xcb_atom_t atom) { return atom != XCB_ATOM_NONE && request.target == atom; };

    if (is(targets)) {
        const xcb_atom_t offered[] = {targets, utf8, string};
        xcb_change_property(xs.conn, XCB_PROP_MODE_REPLACE, request.requestor, property,
                            xs.atoms["ATOM"], 32, 3, offered);
    } else if ((is(utf8) || is(string)) && xs.clipboard.size() > largestProperty(xs.conn)) {
        // One ChangeProperty longer than the server takes would end the
        // connection, and with it the program: refuse the paste instead.
        property = XCB_ATOM_NONE;
    } else if (is(utf8) || is(string)) {
        // STRING gets the same UTF-8 bytes: paths are passed on untouched.
        xcb_change_property(xs.conn, XCB_PROP_MODE_REPLACE, request.requestor, property,
                            request.target, 8, std::uint32_t(xs.clipboard.size()),
                            xs.clipboard.data());
    } else {
        property = XCB_ATOM_NONE;
    }

    // SendEvent always carries 32 bytes; SelectionNotify fills the first 24.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.sequence = 0;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    char event[32] = {};
    static_assert(sizeof notify <= sizeof event);
    std::memcpy(event, &notify, sizeof notify);
    xcb_send_event(xs.conn, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event);
    roundTrip(xs.conn);
}

}  // namespace peekaroo::x11
