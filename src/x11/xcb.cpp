#include "x11/xcb.hpp"

namespace peekaroo::x11 {

void roundTrip(xcb_connection_t* conn) {
    reply<xcb_get_input_focus_reply>(conn, xcb_get_input_focus(conn));
}

}  // namespace peekaroo::x11
