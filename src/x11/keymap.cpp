/*
 * Keeps a copy of the server's keyboard table in the state and answers lookups in both directions.
 * The table is flat: one row of keysymsPerKeycode symbols for each key code, starting at
 * minKeycode. loadKeyboard fills it, and the lookups read it without asking the server, so they
 * give the mapping as last loaded.
 */
#include "x11/keymap.hpp"

#include <algorithm>
#include <span>

#include "x11/xcb.hpp"

namespace peekaroo::x11 {

std::uint8_t keycodeFor(const X11State& xs, xcb_keysym_t keysym) {
    if (xs.keysymsPerKeycode <= 0) return 0;
    std::size_t per = std::size_t(xs.keysymsPerKeycode);
    // A table longer than the key codes that follow the first one holds no
    // key beyond code 255.
    const std::size_t size = std::min(xs.keysyms.size(), (256 - std::size_t(xs.minKeycode)) * per);
    // Columns are the outer loop, so an unshifted match on any key wins over a shifted match on a
    // lower one. With minKeycode 8 and 7 symbols a row, a match in the row at index 14 is key code
    // 8 + 14 / 7 = 10.
    for (std::size_t column = 0; column < per; ++column)
        for (std::size_t i = 0; i + per <= size; i += per)
            if (xs.keysyms[i + column] == keysym)
                return std::uint8_t(xs.minKeycode + i / per);
    return 0;
}

namespace {

// The symbols of one key, as many as the table holds of them.
std::span<const xcb_keysym_t> keyRow(const X11State& xs, std::uint8_t keycode) {
    if (keycode < xs.minKeycode) return {};
    std::size_t per = std::size_t(std::max(xs.keysymsPerKeycode, 0));
    std::size_t start = std::size_t(keycode - xs.minKeycode) * per;
    if (start >= xs.keysyms.size()) return {};
    // The last row may be cut short, so its length is limited to what the table still holds.
    return std::span(xs.keysyms).subspan(start, std::min(per, xs.keysyms.size() - start));
}

}  // namespace

bool keyCarries(const X11State& xs, std::uint8_t keycode, xcb_keysym_t keysym) {
    std::span<const xcb_keysym_t> row = keyRow(xs, keycode);
    return std::ranges::find(row, keysym) != row.end();
}

xcb_keysym_t keysymOf(const X11State& xs, std::uint8_t keycode) {
    std::span<const xcb_keysym_t> row = keyRow(xs, keycode);
    return row.empty() ? 0 : row[0];
}

void loadKeyboard(X11State& xs) {
    const xcb_setup_t* setup = xcb_get_setup(xs.conn);
    xs.minKeycode = setup->min_keycode;
    // Both ends count: codes 8 to 255 make 248, which still fits the request's 8-bit count.
    int count = setup->max_keycode - setup->min_keycode + 1;
    auto mapping = reply<xcb_get_keyboard_mapping_reply>(
        xs.conn, xcb_get_keyboard_mapping(xs.conn, setup->min_keycode, std::uint8_t(count)));
    if (!mapping) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    // The symbols lie inside the reply, which is freed on return, so they are copied.
    xs.keysyms.assign(syms, syms + length);
    xs.keysymsPerKeycode = mapping->keysyms_per_keycode;
}

}  // namespace peekaroo::x11
