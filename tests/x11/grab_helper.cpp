// Holds ctrl+shift+1 on the root window, as another program might, until it
// is killed. Prints "grabbed" once the server has accepted the grab.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

// Looks up the key that carries '1' in its first column of the server's keyboard map, grabs it
// with ctrl and shift on the root window, then discards events. Each failure before "grabbed"
// returns 1, so that line alone tells a waiting reader the key is held. Losing the server ends the
// loop.
int main() {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) return 1;
    const xcb_setup_t* setup = xcb_get_setup(conn);
    xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;

    int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr);
    if (!map) return 1;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    int per = map->keysyms_per_keycode;
    xcb_keycode_t code = 0;
    for (int k = 0; k < count && code == 0; ++k)
        if (syms[k * per] == '1') code = xcb_keycode_t(setup->min_keycode + k);
    std::free(map);
    if (code == 0) return 1;

    // The checked request waits for the server's answer; a combination already grabbed by another
    // client comes back here as an error.
    xcb_generic_error_t* error = xcb_request_check(
        conn, xcb_grab_key_checked(conn, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT, code,
                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (error) {
        std::free(error);
        return 1;
    }
    std::puts("grabbed");
    // Output to a pipe is buffered, so without the flush a reader would not see the line while the
    // loop runs.
    std::fflush(stdout);
    while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) std::free(event);
    xcb_disconnect(conn);
    return 0;
}
