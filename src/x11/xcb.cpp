/*
 * Words a failed request for a message and waits until the server has caught up, both on the
 * caller's connection and without state of their own.
 */
#include "x11/xcb.hpp"

#include <array>
#include <string_view>

namespace peekaroo::x11 {

std::string refusalCause(xcb_connection_t* conn, const xcb_generic_error_t* error) {
    if (!error) {
        if (xcb_connection_has_error(conn)) return "the connection to the X server broke";
        return "no answer came";
    }
    // The core protocol's errors; an extension's have only their number.
    static constexpr std::array<std::string_view, 18> names{
        "",         "BadRequest", "BadValue",  "BadWindow",    "BadPixmap", "BadAtom",
        "BadCursor", "BadFont",   "BadMatch",  "BadDrawable",  "BadAccess", "BadAlloc",
        "BadColor", "BadGC",      "BadIDChoice", "BadName",    "BadLength", "BadImplementation"};
    std::string text = "refused with ";
    // Code 0 and codes from 18 up get the bare number; 3 gives "refused with BadWindow (error 3)".
    if (error->error_code > 0 && error->error_code < names.size()) {
        text += names[error->error_code];
        text += " (error " + std::to_string(error->error_code) + ")";
    } else {
        text += "error " + std::to_string(error->error_code);
    }
    return text;
}

void roundTrip(xcb_connection_t* conn) {
    // The reply is dropped at once; a broken connection also ends the wait, and the caller is not
    // told.
    reply<xcb_get_input_focus_reply>(conn, xcb_get_input_focus(conn));
}

}  // namespace peekaroo::x11
