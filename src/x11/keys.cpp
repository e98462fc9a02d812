#include "x11/keys.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

#include "core/paths.hpp"
#include "x11/xcb.hpp"

namespace peekaroo::x11 {

namespace {

// The locale whose compose table applies, as the C library would pick it.
std::string composeLocale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        std::string value = envValue(name);
        if (!value.empty()) return value;
    }
    return "C";
}

}  // namespace

struct layoutKeys::impl {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    xkb_compose_table* table = nullptr;
    xkb_compose_state* compose = nullptr;
    xkb_layout_index_t group = 0;

    ~impl() {
        if (compose) xkb_compose_state_unref(compose);
        if (table) xkb_compose_table_unref(table);
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }
};

layoutKeys::layoutKeys(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
layoutKeys::~layoutKeys() = default;

Result<std::unique_ptr<layoutKeys>> layoutKeys::read() {
    CHandle<xcb_connection_t, xcb_disconnect> conn(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(conn.get())) return fail("the X server could not be reached");
    if (!xkb_x11_setup_xkb_extension(
            conn.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        return fail("the X server has no keyboard extension");
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(conn.get());
    if (device < 0) return fail("the X server names no keyboard");

    auto made = std::make_unique<impl>();
    made->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!made->context) return fail("xkbcommon could not start");
    made->keymap = xkb_x11_keymap_new_from_device(made->context, conn.get(), device,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!made->keymap) return fail("the keyboard layout could not be read");
    // The layout in use now; a change of layout during the shot is not
    // followed, since the main connection hears of none.
    xkb_state* now = xkb_x11_state_new_from_device(made->keymap, conn.get(), device);
    if (now) {
        made->group = xkb_state_serialize_layout(now, XKB_STATE_LAYOUT_EFFECTIVE);
        xkb_state_unref(now);
    }
    made->state = xkb_state_new(made->keymap);
    if (!made->state) return fail("xkbcommon could not start");
    // Dead keys and compose sequences work without a table too: they then
    // type nothing, and the letter after them comes out alone.
    made->table = xkb_compose_table_new_from_locale(made->context, composeLocale().c_str(),
                                                    XKB_COMPOSE_COMPILE_NO_FLAGS);
    // Notes are UTF-8 whatever the locale: one without a table of its own
    // (C, POSIX) gets the common UTF-8 one.
    if (!made->table)
        made->table = xkb_compose_table_new_from_locale(made->context, "en_US.UTF-8",
                                                        XKB_COMPOSE_COMPILE_NO_FLAGS);
    if (made->table) made->compose = xkb_compose_state_new(made->table, XKB_COMPOSE_STATE_NO_FLAGS);
    return std::unique_ptr<layoutKeys>(new layoutKeys(std::move(made)));
}

typedKey layoutKeys::press(std::uint8_t keycode, std::uint16_t state) {
    impl& k = *impl_;
    // Core modifier bits are the keymap's real modifiers in the same order;
    // Lock and Num Lock are locked ones.
    constexpr std::uint16_t locks = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
    xkb_state_update_mask(k.state, state & 0xFF & ~locks, 0, state & locks, 0, 0, k.group);
    typedKey out;
    out.keysym = xkb_state_key_get_one_sym(k.state, keycode);
    if (k.compose && out.keysym != XKB_KEY_NoSymbol) {
        xkb_compose_state_feed(k.compose, out.keysym);
        switch (xkb_compose_state_get_status(k.compose)) {
            case XKB_COMPOSE_COMPOSING:
                out.keysym = 0;
                return out;
            case XKB_COMPOSE_COMPOSED: {
                char text[64];
                int n = xkb_compose_state_get_utf8(k.compose, text, sizeof text);
                out.keysym = xkb_compose_state_get_one_sym(k.compose);
                if (n > 0) out.text.assign(text, std::size_t(std::min<int>(n, sizeof text - 1)));
                xkb_compose_state_reset(k.compose);
                return out;
            }
            case XKB_COMPOSE_CANCELLED:
                xkb_compose_state_reset(k.compose);
                out.keysym = 0;
                return out;
            case XKB_COMPOSE_NOTHING:
                break;
        }
    }
    char text[64];
    int n = xkb_state_key_get_utf8(k.state, keycode, text, sizeof text);
    if (n > 0) out.text.assign(text, std::size_t(std::min<int>(n, sizeof text - 1)));
    return out;
}

}  // namespace peekaroo::x11
