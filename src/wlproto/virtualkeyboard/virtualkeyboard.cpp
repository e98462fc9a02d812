/*
 * Describes the virtual-keyboard messages to libwayland and wraps the requests that type through a
 * seat. The bound manager makes a keyboard for the seat, which must be sent a keymap before its
 * first key or modifier state. Nothing comes back as events, so a send's Result is all a caller
 * learns.
 */
#include "wlproto/virtualkeyboard/virtualkeyboard.hpp"

#include <wayland-client-protocol.h>

namespace peekaroo::wlproto {
namespace {

// The array itself is not const because wl_message takes a pointer to non-const slots. Four null
// slots serve the longest plain message, modifiers.
const wl_interface* types[] = {
    &wl_seat_interface,  // 0: create_virtual_keyboard
    &ZwpVirtualKeyboardV1Interface,
    nullptr,  // 2: plain arguments from here on
    nullptr,
    nullptr,
    nullptr,
};

const wl_message managerRequests[] = {
    {"create_virtual_keyboard", "on", types + 0},
};

const wl_message keyboardRequests[] = {
    {"keymap", "uhu", types + 2},
    {"key", "uuu", types + 2},
    {"modifiers", "uuuu", types + 2},
    {"destroy", "1", types + 2},
};

}  // namespace

const wl_interface ZwpVirtualKeyboardManagerV1Interface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, managerRequests, 0, nullptr,
};

const wl_interface ZwpVirtualKeyboardV1Interface = {
    "zwp_virtual_keyboard_v1", 1, 4, keyboardRequests, 0, nullptr,
};

Result<void> ZwpVirtualKeyboardV1::Keymap(std::uint32_t format, std::int32_t fd,
                                          std::uint32_t size) {
    // The size is the keymap's length in bytes, by which the compositor maps the descriptor.
    return send(0, format, fd, size);
}
Result<void> ZwpVirtualKeyboardV1::Key(std::uint32_t time, std::uint32_t key,
                                       std::uint32_t state) {
    return send(1, time, key, state);
}
Result<void> ZwpVirtualKeyboardV1::Modifiers(std::uint32_t depressed, std::uint32_t latched,
                                             std::uint32_t locked, std::uint32_t group) {
    return send(2, depressed, latched, locked, group);
}
Result<void> ZwpVirtualKeyboardV1::Destroy() {
    // Ends the keyboard on the compositor's side; the proxy itself is freed when the object is
    // dropped.
    return send(3);
}

made<ZwpVirtualKeyboardV1> ZwpVirtualKeyboardManagerV1::CreateVirtualKeyboard(wl_seat* seat) {
    // Here the seat comes before the new id's nullptr, as "on" demands; swapping them would put
    // the seat in the id's place.
    return sendMaking<ZwpVirtualKeyboardV1>(display_, proxy_, 0, &ZwpVirtualKeyboardV1Interface,
                                            wl_proxy_get_version(proxy_), seat, nullptr);
}

made<ZwpVirtualKeyboardManagerV1> bindZwpVirtualKeyboardManagerV1(wl_display* display,
                                                                  wl_registry* registry,
                                                                  std::uint32_t name) {
    // No minimum is taken with an advertised version, as version 1 is the lowest any global can
    // have.
    return sendMaking<ZwpVirtualKeyboardManagerV1>(
        display, reinterpret_cast<wl_proxy*>(registry), WL_REGISTRY_BIND,
        &ZwpVirtualKeyboardManagerV1Interface, virtualKeyboardVersion, name,
        ZwpVirtualKeyboardManagerV1Interface.name, virtualKeyboardVersion, nullptr);
}

}  // namespace peekaroo::wlproto
