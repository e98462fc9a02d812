/*
 * Translates key presses into typed text through the keyboard layout of the X server. read opens a
 * short-lived connection, builds an xkbcommon keymap from the core keyboard, notes the active
 * layout and hands both to a LayoutTyping. press then needs no server: it splits the event's
 * modifier state and passes it on with the stored layout index.
 */
#include "x11/keys.hpp"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "x11/xcb.hpp"

namespace peekaroo::x11 {

struct LayoutKeys::Impl {
    std::unique_ptr<markup::LayoutTyping> typing;
    xkb_layout_index_t group = 0;
};

LayoutKeys::LayoutKeys(std::unique_ptr<Impl> state) : impl_(std::move(state)) {}
// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
LayoutKeys::~LayoutKeys() = default;

Result<std::unique_ptr<LayoutKeys>> LayoutKeys::read() {
    CHandle<xcb_connection_t, xcb_disconnect> conn(xcb_connect(nullptr, nullptr));
    // xcb_connect returns an object even when it fails, so the error has to be asked for.
    if (xcb_connection_has_error(conn.get())) return fail("the X server could not be reached");
    if (!xkb_x11_setup_xkb_extension(
            conn.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        return fail("the X server has no keyboard extension");
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(conn.get());
    if (device < 0) return fail("the X server names no keyboard");

    CHandle<xkb_context, xkb_context_unref> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) return fail("xkbcommon could not start");
    CHandle<xkb_keymap, xkb_keymap_unref> keymap(xkb_x11_keymap_new_from_device(
        context.get(), conn.get(), device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return fail("the keyboard layout could not be read");
    auto made = std::make_unique<Impl>();
    // The layout in use now; a change of layout during the shot is not
    // followed, since the main connection hears of none.
    xkb_state* now = xkb_x11_state_new_from_device(keymap.get(), conn.get(), device);
    // Without a state the group stays 0, the keymap's first layout.
    if (now) {
        made->group = xkb_state_serialize_layout(now, XKB_STATE_LAYOUT_EFFECTIVE);
        xkb_state_unref(now);
    }
    auto typing = markup::LayoutTyping::open(keymap.get());
    if (!typing) return std::unexpected(typing.error());
    made->typing = std::move(*typing);
    // The constructor is private, out of make_unique's reach, hence the plain new.
    return std::unique_ptr<LayoutKeys>(new LayoutKeys(std::move(made)));
}

TypedKey LayoutKeys::press(std::uint8_t keycode, std::uint16_t state) {
    // Core modifier bits are the keymap's real modifiers in the same order;
    // Lock and Num Lock are locked ones.
    constexpr std::uint16_t locks = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
    // The mask 0xFF drops the mouse button bits above the eight modifiers. Shift with Caps Lock
    // and Num Lock is state 0x13: 0x01 goes in as held and 0x12 as locked.
    return impl_->typing->press(
        keycode, {std::uint32_t(state & 0xFF & ~locks), 0, std::uint32_t(state & locks), impl_->group});
}

}  // namespace peekaroo::x11
