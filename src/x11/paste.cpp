#include "x11/paste.hpp"

#include <poll.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "settings/settings.hpp"
#include "typing/typing.hpp"
#include "x11/clipboard.hpp"
#include "x11/finish.hpp"
#include "x11/hotkey.hpp"

namespace peekaroo::x11 {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The window the user came from gets the focus back as soon as the overlay
// is gone; a window manager raising a named program's window takes longer.
constexpr auto focusBackWithin = 1s;
constexpr auto programFocusWithin = 2s;
// Modifiers still held from the hotkey are waited for this long, then
// released for the typing.
constexpr auto modifiersWithin = 1s;
constexpr auto pollEvery = 10ms;
// How long borrowed keys keep their symbols after the typing: a client
// reads a changed map only when it handles the first key that follows.
constexpr auto borrowFor = 1s;

// The clipboard already holds the text while it is typed: pastes are
// answered meanwhile, every other event waits for the loop.
void answerPastes(x11State& x) {
    xcb_flush(x.conn);
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(x.conn)}) {
        if ((event->response_type & ~0x80) == XCB_SELECTION_REQUEST)
            serveClipboard(x, reinterpret_cast<const xcb_selection_request_event_t&>(*event));
        else
            x.deferred.push_back(std::move(event));
    }
}

template <class Condition>
bool waitUntil(x11State& x, Condition condition, steady::duration limit) {
    auto deadline = steady::now() + limit;
    while (!condition()) {
        if (steady::now() >= deadline) return false;
        answerPastes(x);
        pollfd ready{xcb_get_file_descriptor(x.conn), POLLIN, 0};
        ::poll(&ready, 1, int(std::chrono::milliseconds(pollEvery).count()));
    }
    return true;
}

xcb_atom_t intern(x11State& x, std::string_view name) {
    auto atom = reply<xcb_intern_atom_reply>(
        x.conn, xcb_intern_atom(x.conn, 0, std::uint16_t(name.size()), name.data()));
    return atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t parentOf(x11State& x, xcb_window_t window) {
    auto tree = reply<xcb_query_tree_reply>(x.conn, xcb_query_tree(x.conn, window));
    return tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
}

// `window` has the focus: itself, or (for a program's top-level window
// with `inside`) a window within it.
bool hasFocus(x11State& x, xcb_window_t window, bool inside) {
    xcb_window_t focus = focusedWindow(x);
    if (focus == XCB_WINDOW_NONE) return false;
    if (focus == window) return true;
    if (!inside) return false;
    for (int depth = 0; depth < 64 && focus != XCB_WINDOW_NONE && focus != x.root; ++depth) {
        focus = parentOf(x, focus);
        if (focus == window) return true;
    }
    return false;
}

std::vector<std::string> classNames(const std::string& wmClass) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < wmClass.size()) {
        std::size_t end = wmClass.find('\0', start);
        if (end == std::string::npos) end = wmClass.size();
        if (end > start) names.push_back(wmClass.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The most recently used window of the program: the window manager stacks
// the window used last on top, so the first match from the top of its
// stacking list.
xcb_window_t programWindow(x11State& x, std::string_view program) {
    auto stacking = reply<xcb_get_property_reply>(
        x.conn, xcb_get_property(x.conn, 0, x.root, x.atoms["_NET_CLIENT_LIST_STACKING"],
                                 x.atoms["WINDOW"], 0, 65536));
    std::vector<xcb_window_t> windows;
    if (stacking && stacking->format == 32) {
        auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
        windows.assign(ids, ids + xcb_get_property_value_length(stacking.get()) / 4);
    }
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (*it == x.overlay) continue;
        std::uint32_t pid = cardinalProperty(x, *it, "_NET_WM_PID");
        auto classes = classNames(textProperty(x, *it, "WM_CLASS", "STRING"));
        if (typing::isProgram(program, pid, classes)) return *it;
    }
    return XCB_WINDOW_NONE;
}

// Asks the window manager to raise and focus the window, as a pager does.
void activate(x11State& x, xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = intern(x, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;  // source: a pager, which window managers obey
    message.data.data32[1] = XCB_CURRENT_TIME;
    char event[32] = {};
    static_assert(sizeof message <= sizeof event);
    std::memcpy(event, &message, sizeof message);
    xcb_send_event(x.conn, 0, x.root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   event);
    xcb_flush(x.conn);
}

void fakeKey(x11State& x, std::uint8_t type, std::uint8_t code) {
    xcb_test_fake_input(x.conn, type, code, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
}

// The keys of each modifier, from the server's modifier mapping.
struct modifierKeys {
    std::vector<std::uint8_t> shift;
    // Shift, Control, Mod1, Mod3, Mod4, Mod5: what turns text into
    // shortcuts or other characters while held. Lock and Mod2 (Caps Lock,
    // Num Lock) are locks, allowed for when the keys are chosen.
    std::vector<std::uint8_t> held;
};

modifierKeys readModifierKeys(x11State& x) {
    modifierKeys keys;
    auto mapping = reply<xcb_get_modifier_mapping_reply>(x.conn, xcb_get_modifier_mapping(x.conn));
    if (!mapping) return keys;
    const std::uint8_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
    int per = mapping->keycodes_per_modifier;
    for (int modifier : {0, 2, 3, 5, 6, 7})
        for (int i = 0; i < per; ++i)
            if (std::uint8_t code = codes[modifier * per + i]; code != 0) {
                keys.held.push_back(code);
                if (modifier == 0) keys.shift.push_back(code);
            }
    return keys;
}

std::vector<std::uint8_t> keysDown(x11State& x, const std::vector<std::uint8_t>& among) {
    std::vector<std::uint8_t> down;
    auto keymap = reply<xcb_query_keymap_reply>(x.conn, xcb_query_keymap(x.conn));
    if (!keymap) return down;
    for (std::uint8_t code : among)
        if (keymap->keys[code / 8] & (1 << (code % 8))) down.push_back(code);
    return down;
}

// The hotkey's modifiers are usually let go long before the drag ends;
// whatever is still held after a while is released for the typing, so that
// no text turns into shortcuts.
void releaseModifiers(x11State& x, const modifierKeys& keys) {
    if (waitUntil(x, [&] { return keysDown(x, keys.held).empty(); }, modifiersWithin)) return;
    for (std::uint8_t code : keysDown(x, keys.held)) fakeKey(x, XCB_KEY_RELEASE, code);
    roundTrip(x.conn);
}

struct xkbContextDeleter {
    void operator()(xkb_context* p) const noexcept { xkb_context_unref(p); }
};
struct xkbKeymapDeleter {
    void operator()(xkb_keymap* p) const noexcept { xkb_keymap_unref(p); }
};
struct xkbStateDeleter {
    void operator()(xkb_state* p) const noexcept { xkb_state_unref(p); }
};

// The server's keyboard as xkbcommon reads it, with the locks and the
// group now in force.
struct serverKeyboard {
    std::unique_ptr<xkb_keymap, xkbKeymapDeleter> keymap;
    xkb_mod_mask_t locked = 0;
    xkb_layout_index_t group = 0;
};

std::optional<serverKeyboard> readKeyboard(x11State& x, xkb_context* context) {
    if (!xkb_x11_setup_xkb_extension(x.conn, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                     XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                     nullptr, nullptr))
        return std::nullopt;
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(x.conn);
    if (device < 0) return std::nullopt;
    serverKeyboard keyboard;
    keyboard.keymap.reset(
        xkb_x11_keymap_new_from_device(context, x.conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keyboard.keymap) return std::nullopt;
    std::unique_ptr<xkb_state, xkbStateDeleter> state(
        xkb_x11_state_new_from_device(keyboard.keymap.get(), x.conn, device));
    if (!state) return std::nullopt;
    keyboard.locked = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED);
    keyboard.group = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    return keyboard;
}

struct keyChoice {
    std::uint8_t code = 0;
    bool shift = false;
};

// Every symbol a key gives, alone or with Shift, under the locks in force
// (Caps Lock turns letters): the first key found, unshifted keys first.
std::unordered_map<xkb_keysym_t, keyChoice> reachable(const serverKeyboard& keyboard) {
    std::unordered_map<xkb_keysym_t, keyChoice> table;
    xkb_keymap* keymap = keyboard.keymap.get();
    std::unique_ptr<xkb_state, xkbStateDeleter> state(xkb_state_new(keymap));
    xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    if (!state) return table;
    xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
    for (bool shift : {false, true}) {
        if (shift && shiftIndex == XKB_MOD_INVALID) break;
        xkb_mod_mask_t depressed = shift ? xkb_mod_mask_t(1) << shiftIndex : 0;
        xkb_state_update_mask(state.get(), depressed, 0, keyboard.locked, 0, 0, keyboard.group);
        for (xkb_keycode_t code = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), 8);
             code <= last; ++code) {
            xkb_keysym_t symbol = xkb_state_key_get_one_sym(state.get(), code);
            if (symbol != XKB_KEY_NoSymbol)
                table.try_emplace(symbol, keyChoice{std::uint8_t(code), shift});
        }
    }
    return table;
}

// Key codes without any symbol: free to lend to characters the keyboard
// lacks.
std::vector<std::uint8_t> spareKeys(x11State& x, const serverKeyboard& keyboard) {
    std::vector<std::uint8_t> spare;
    loadKeyboard(x);
    if (x.keysymsPerKeycode <= 0) return spare;
    std::size_t per = std::size_t(x.keysymsPerKeycode);
    for (std::size_t i = 0; i + per <= x.keysyms.size(); i += per) {
        std::size_t code = x.minKeycode + i / per;
        if (code > 255) break;
        bool empty = std::all_of(x.keysyms.begin() + std::ptrdiff_t(i),
                                 x.keysyms.begin() + std::ptrdiff_t(i + per),
                                 [](xcb_keysym_t s) { return s == 0; });
        if (empty && xkb_keymap_num_layouts_for_key(keyboard.keymap.get(), code) == 0)
            spare.push_back(std::uint8_t(code));
    }
    return spare;
}

// The key (and Shift) for each symbol; symbols the keyboard lacks are put
// on spare keys for the time of the typing. None when that is not enough.
std::optional<std::vector<keyChoice>> chooseKeys(x11State& x,
                                                 const std::vector<xkb_keysym_t>& symbols) {
    std::unique_ptr<xkb_context, xkbContextDeleter> context(
        xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context) return std::nullopt;
    auto keyboard = readKeyboard(x, context.get());
    if (!keyboard) return std::nullopt;
    auto table = reachable(*keyboard);

    std::vector<xkb_keysym_t> missing;
    for (xkb_keysym_t s : symbols)
        if (!table.contains(s) && std::ranges::find(missing, s) == missing.end())
            missing.push_back(s);
    if (!missing.empty()) {
        std::vector<std::uint8_t> spare = spareKeys(x, *keyboard);
        if (spare.size() < missing.size()) return std::nullopt;
        borrowedKeys& borrowed = x.borrowed.emplace();
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Both cases, so that Caps Lock acts on the borrowed key as on
            // any letter key and the choice below allows for it.
            const xcb_keysym_t row[2] = {xkb_keysym_to_lower(missing[i]),
                                         xkb_keysym_to_upper(missing[i])};
            xcb_change_keyboard_mapping(x.conn, 1, spare[i], 2, row);
            borrowed.codes.push_back(spare[i]);
        }
        borrowed.until = steady::now() + borrowFor;
        roundTrip(x.conn);
        keyboard = readKeyboard(x, context.get());
        if (!keyboard) return std::nullopt;
        table = reachable(*keyboard);
    }

    std::vector<keyChoice> keys;
    for (xkb_keysym_t s : symbols) {
        auto found = table.find(s);
        if (found == table.end()) return std::nullopt;
        keys.push_back(found->second);
    }
    return keys;
}

bool xtestAvailable(x11State& x) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x.conn, &xcb_test_id);
    return ext && ext->present;
}

}  // namespace

xcb_window_t focusedWindow(x11State& x) {
    auto focus = reply<xcb_get_input_focus_reply>(x.conn, xcb_get_input_focus(x.conn));
    if (!focus || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == x.root)
        return XCB_WINDOW_NONE;
    return focus->focus;
}

void restoreKeys(x11State& x, bool now) {
    if (!x.borrowed || (!now && steady::now() < x.borrowed->until)) return;
    const xcb_keysym_t none = 0;
    for (std::uint8_t code : x.borrowed->codes)
        xcb_change_keyboard_mapping(x.conn, 1, code, 1, &none);
    x.borrowed.reset();
    xcb_flush(x.conn);
}

void pasteAfterShot(x11State& x, xcb_window_t cameFrom, const std::string& text) {
    auto target = typing::targetOf(loadSettings());
    if (!target) return;
    restoreKeys(x, true);
    if (!xtestAvailable(x)) {
        // Said once: the server will not gain the extension while it runs.
        if (!x.cannotTypeSaid) typing::tell(typing::cannotType);
        x.cannotTypeSaid = true;
        return;
    }
    auto symbols = typing::keysymsOf(text);
    if (!symbols) {
        typing::tell(typing::untypable);
        return;
    }

    xcb_window_t window = cameFrom;
    std::string lost;
    if (target->previous) {
        if (window == XCB_WINDOW_NONE) {
            typing::tell(typing::noFocus);
            return;
        }
        lost = typing::focusLost;
        if (!waitUntil(x, [&] { return hasFocus(x, window, false); }, focusBackWithin)) {
            typing::tell(lost);
            return;
        }
    } else {
        window = programWindow(x, target->program);
        if (window == XCB_WINDOW_NONE) {
            typing::tell(typing::programMissing(target->program));
            return;
        }
        lost = typing::programNotFocused(target->program);
        activate(x, window);
        if (!waitUntil(x, [&] { return hasFocus(x, window, true); }, programFocusWithin)) {
            typing::tell(lost);
            return;
        }
    }

    modifierKeys modifiers = readModifierKeys(x);
    releaseModifiers(x, modifiers);
    auto keys = chooseKeys(x, *symbols);
    if (!keys || (modifiers.shift.empty() &&
                  std::ranges::any_of(*keys, [](const keyChoice& k) { return k.shift; }))) {
        restoreKeys(x, true);
        typing::tell(typing::untypable);
        return;
    }
    // Asked before every key: the focus may move while the text is typed,
    // and no key may reach another window.
    for (const keyChoice& key : *keys) {
        answerPastes(x);
        if (!hasFocus(x, window, !target->previous)) {
            typing::tell(lost);
            break;
        }
        if (key.shift) fakeKey(x, XCB_KEY_PRESS, modifiers.shift.front());
        fakeKey(x, XCB_KEY_PRESS, key.code);
        fakeKey(x, XCB_KEY_RELEASE, key.code);
        if (key.shift) fakeKey(x, XCB_KEY_RELEASE, modifiers.shift.front());
    }
    if (x.borrowed) x.borrowed->until = steady::now() + borrowFor;
    roundTrip(x.conn);
}

}  // namespace peekaroo::x11
