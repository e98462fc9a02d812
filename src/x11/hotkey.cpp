/*
 * Turns hotkey text into an X11 modifier mask and keysym, then into passive key grabs on the root
 * window. Both grab functions go through hotkeyX11 and keycodeFor, so the keyboard table must be
 * loaded before either runs. They share xs.grabs, which lists what to release next time:
 * grabHotkey empties and refills it, and grabMarkupHotkey adds to it. The markup grab is also kept
 * in xs.markupGrab, by which a later key press is told apart from the single shot's hotkey.
 */
#include "x11/hotkey.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "settings/forms.hpp"
#include "x11/keymap.hpp"

namespace peekaroo::x11 {

namespace {

// parseHotkey's modifier bits (alt 1, ctrl 2, shift 4, win 8) as X11 masks.
struct ModifierBit {
    std::uint32_t bit;
    std::uint16_t mask;
};
constexpr ModifierBit modifierMasks[] = {
    {1, XCB_MOD_MASK_1},
    {2, XCB_MOD_MASK_CONTROL},
    {4, XCB_MOD_MASK_SHIFT},
    {8, XCB_MOD_MASK_4},
};

std::string grabRefusal(const xcb_generic_error_t& error) {
    std::string code = std::to_string(error.error_code);
    if (error.error_code == XCB_ACCESS)
        return "the key is already taken by another program (X error " + code + ")";
    return "the server refused the key grab (X error " + code + ")";
}

}  // namespace

Result<HotkeyCode> hotkeyX11(std::string_view text) {
    auto parsed = parseHotkey(text);
    if (!parsed) return std::unexpected(parsed.error());
    HotkeyCode result;
    for (const ModifierBit& m : modifierMasks)
        if (parsed->modifiers & m.bit) result.mask |= m.mask;
    std::uint32_t key = parsed->key;
    // Digits keep their code, as their keysyms are the same numbers. Letters arrive as capitals
    // and become the lower-case keysym: 65 (A) gives 97 (a). Function keys move to the X11 range:
    // 112 gives 65470, which is F1, and 135 gives 65493, F24.
    if (key >= 48 && key <= 57)
        result.keysym = key;
    else if (key >= 65 && key <= 90)
        result.keysym = key + 32;
    else if (key >= 112 && key <= 135)
        result.keysym = key + 65358;
    else
        return fail("unknown key in " + std::string(text));
    return result;
}

Result<void> grabHotkey(X11State& xs, std::string_view text) {
    // The old grabs go before the text is parsed, so a text that cannot be used leaves no hotkey
    // rather than the former one.
    for (const KeyGrab& g : xs.grabs) xcb_ungrab_key(xs.conn, g.code, xs.root, g.mods);
    xs.grabs.clear();

    auto hot = hotkeyX11(text);
    if (!hot) return std::unexpected(hot.error());
    std::uint8_t code = keycodeFor(xs, hot->keysym);
    if (code == 0) return fail("no key on this keyboard for " + std::string(text));

    // Every grab goes out before any answer is awaited: one round trip.
    std::array<xcb_void_cookie_t, std::size(lockVariants)> cookies{};
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        std::uint16_t mods = hot->mask | lockVariants[i];
        cookies[i] = xcb_grab_key_checked(xs.conn, 1, xs.root, mods, code, XCB_GRAB_MODE_ASYNC,
                                          XCB_GRAB_MODE_ASYNC);
        // Listed before its answer is known, so xs.grabs also holds refused variants; ungrabbing a
        // combination that is not held does nothing.
        xs.grabs.push_back({mods, code});
    }
    Result<void> outcome;
    for (xcb_void_cookie_t cookie : cookies) {
        // Every cookie is checked even after a refusal, since a checked request's error waits in
        // the connection until it is fetched. Only the first refusal is kept.
        ErrorReply error(xcb_request_check(xs.conn, cookie));
        if (error && outcome) outcome = fail(grabRefusal(*error));
    }
    return outcome;
}

Result<void> grabMarkupHotkey(X11State& xs, std::string_view text, std::string_view hotkey) {
    // Cleared first, so that after an early return no press counts as the markup hotkey.
    xs.markupGrab.reset();
    auto wanted = hotkeyX11(text);
    if (!wanted) return std::unexpected(wanted.error());
    // Compares mask and keysym, not text, so two spellings of one combination count as the same. A
    // single-shot hotkey that cannot be parsed does not stand in the way.
    if (auto single = hotkeyX11(hotkey); single && *single == *wanted)
        return fail("it is the same as the shortcut for a single peekaroo");
    std::uint8_t code = keycodeFor(xs, wanted->keysym);
    if (code == 0) return fail("no key on this keyboard for " + std::string(text));

    Result<void> outcome;
    for (std::uint16_t extra : lockVariants) {
        std::uint16_t mods = wanted->mask | extra;
        auto cookie = xcb_grab_key_checked(xs.conn, 1, xs.root, mods, code, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        ErrorReply error(xcb_request_check(xs.conn, cookie));
        xs.grabs.push_back({mods, code});
        if (error && outcome) outcome = fail(grabRefusal(*error));
    }
    // Even a partly refused grab delivers presses, which must start marked-up
    // shots, not single ones.
    xs.markupGrab = KeyGrab{wanted->mask, code};
    return outcome;
}

}  // namespace peekaroo::x11
