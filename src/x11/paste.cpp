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

#include "feedback/feedback.hpp"
#include "settings/settings.hpp"
#include "typing/typing.hpp"
#include "x11/clipboard.hpp"
#include "x11/windows.hpp"
#include "x11/keymap.hpp"

namespace peekaroo::x11 {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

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
void answerPastes(X11State& xs) {
    xcb_flush(xs.conn);
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(xs.conn)}) {
        if (!answerClipboard(xs, *event)) xs.deferred.push_back(std::move(event));
    }
}

template <class Condition>
bool waitUntil(X11State& xs, Condition condition, Steady::duration limit) {
    auto deadline = Steady::now() + limit;
    while (!condition()) {
        if (Steady::now() >= deadline) return false;
        answerPastes(xs);
        pollfd ready{xcb_get_file_descriptor(xs.conn), POLLIN, 0};
        ::poll(&ready, 1, int(std::chrono::milliseconds(pollEvery).count()));
    }
    return true;
}

xcb_atom_t intern(X11State& xs, std::string_view name) {
    auto atom = reply<xcb_intern_atom_reply>(
        xs.conn, xcb_intern_atom(xs.conn, 0, std::uint16_t(name.size()), name.data()));
    return atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t parentOf(X11State& xs, xcb_window_t window) {
    auto tree = reply<xcb_query_tree_reply>(xs.conn, xcb_query_tree(xs.conn, window));
    return tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
}

// `window` has the focus: itself, or (for a program's top-level window
// with `inside`) a window within it.
bool hasFocus(X11State& xs, xcb_window_t window, bool inside) {
    xcb_window_t focus = focusedWindow(xs);
    if (focus == XCB_WINDOW_NONE) return false;
    if (focus == window) return true;
    if (!inside) return false;
    for (int depth = 0; depth < 64 && focus != XCB_WINDOW_NONE && focus != xs.root; ++depth) {
        focus = parentOf(xs, focus);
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
xcb_window_t programWindow(X11State& xs, std::string_view program) {
    auto stacking = reply<xcb_get_property_reply>(
        xs.conn, xcb_get_property(xs.conn, 0, xs.root, xs.atoms["_NET_CLIENT_LIST_STACKING"],
                                 xs.atoms["WINDOW"], 0, 65536));
    std::vector<xcb_window_t> windows;
    if (stacking && stacking->format == 32) {
        auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
        windows.assign(ids, ids + xcb_get_property_value_length(stacking.get()) / 4);
    }
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (*it == xs.overlay) continue;
        std::uint32_t pid = cardinalProperty(xs, *it, "_NET_WM_PID");
        auto classes = classNames(textProperty(xs, *it, "WM_CLASS", "STRING"));
        if (typing::isProgram(program, pid, classes)) return *it;
    }
    return XCB_WINDOW_NONE;
}

// Asks the window manager to raise and focus the window, as a pager does.
void activate(X11State& xs, xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = intern(xs, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;  // source: a pager, which window managers obey
    message.data.data32[1] = XCB_CURRENT_TIME;
    char event[32] = {};
    static_assert(sizeof message <= sizeof event);
    std::memcpy(event, &message, sizeof message);
    xcb_send_event(xs.conn, 0, xs.root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   event);
    xcb_flush(xs.conn);
}

void fakeKey(X11State& xs, std::uint8_t type, std::uint8_t code) {
    xcb_test_fake_input(xs.conn, type, code, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
}

// The keys of each modifier, from the server's modifier mapping.
struct ModifierKeys {
    std::vector<std::uint8_t> shift;
    // Shift, Control, Mod1, Mod3, Mod4, Mod5: what turns text into
    // shortcuts or other characters while held. Lock and Mod2 (Caps Lock,
    // Num Lock) are locks, allowed for when the keys are chosen.
    std::vector<std::uint8_t> held;
};

ModifierKeys readModifierKeys(X11State& xs) {
    ModifierKeys keys;
    auto mapping = reply<xcb_get_modifier_mapping_reply>(xs.conn, xcb_get_modifier_mapping(xs.conn));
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

std::vector<std::uint8_t> keysDown(X11State& xs, const std::vector<std::uint8_t>& among) {
    std::vector<std::uint8_t> down;
    auto keymap = reply<xcb_query_keymap_reply>(xs.conn, xcb_query_keymap(xs.conn));
    if (!keymap) return down;
    for (std::uint8_t code : among)
        if (keymap->keys[code / 8] & (1 << (code % 8))) down.push_back(code);
    return down;
}

// The hotkey's modifiers are usually let go long before the drag ends;
// whatever is still held after a while is released for the typing, so that
// no text turns into shortcuts.
void releaseModifiers(X11State& xs, const ModifierKeys& keys) {
    if (waitUntil(xs, [&] { return keysDown(xs, keys.held).empty(); }, modifiersWithin)) return;
    for (std::uint8_t code : keysDown(xs, keys.held)) fakeKey(xs, XCB_KEY_RELEASE, code);
    roundTrip(xs.conn);
}

struct XkbContextDeleter {
    void operator()(xkb_context* p) const noexcept { xkb_context_unref(p); }
};
struct XkbKeymapDeleter {
    void operator()(xkb_keymap* p) const noexcept { xkb_keymap_unref(p); }
};
struct XkbStateDeleter {
    void operator()(xkb_state* p) const noexcept { xkb_state_unref(p); }
};

// The server's keyboard as xkbcommon reads it, with the locks and the
// group now in force.
struct ServerKeyboard {
    std::unique_ptr<xkb_keymap, XkbKeymapDeleter> keymap;
    xkb_mod_mask_t locked = 0;
    xkb_layout_index_t group = 0;
};

std::optional<ServerKeyboard> readKeyboard(X11State& xs, xkb_context* context) {
    if (!xkb_x11_setup_xkb_extension(xs.conn, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                     XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                     nullptr, nullptr))
        return std::nullopt;
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(xs.conn);
    if (device < 0) return std::nullopt;
    ServerKeyboard keyboard;
    keyboard.keymap.reset(
        xkb_x11_keymap_new_from_device(context, xs.conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keyboard.keymap) return std::nullopt;
    std::unique_ptr<xkb_state, XkbStateDeleter> state(
        xkb_x11_state_new_from_device(keyboard.keymap.get(), xs.conn, device));
    if (!state) return std::nullopt;
    keyboard.locked = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED);
    keyboard.group = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    return keyboard;
}

struct KeyChoice {
    std::uint8_t code = 0;
    bool shift = false;
};

// Every symbol a key gives, alone or with Shift, under the locks in force
// (Caps Lock turns letters): the first key found, unshifted keys first.
std::unordered_map<xkb_keysym_t, KeyChoice> reachable(const ServerKeyboard& keyboard) {
    std::unordered_map<xkb_keysym_t, KeyChoice> table;
    xkb_keymap* keymap = keyboard.keymap.get();
    std::unique_ptr<xkb_state, XkbStateDeleter> state(xkb_state_new(keymap));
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
                table.try_emplace(symbol, KeyChoice{std::uint8_t(code), shift});
        }
    }
    return table;
}

// Key codes without any symbol: free to lend to characters the keyboard
// lacks.
std::vector<std::uint8_t> spareKeys(X11State& xs, const ServerKeyboard& keyboard) {
    std::vector<std::uint8_t> spare;
    loadKeyboard(xs);
    if (xs.keysymsPerKeycode <= 0) return spare;
    std::size_t per = std::size_t(xs.keysymsPerKeycode);
    for (std::size_t i = 0; i + per <= xs.keysyms.size(); i += per) {
        std::size_t code = xs.minKeycode + i / per;
        if (code > 255) break;
        bool empty = std::all_of(xs.keysyms.begin() + std::ptrdiff_t(i),
                                 xs.keysyms.begin() + std::ptrdiff_t(i + per),
                                 [](xcb_keysym_t s) { return s == 0; });
        if (empty && xkb_keymap_num_layouts_for_key(keyboard.keymap.get(), code) == 0)
            spare.push_back(std::uint8_t(code));
    }
    return spare;
}

// The key (and Shift) for each symbol; symbols the keyboard lacks are put
// on spare keys for the time of the typing. None when that is not enough.
std::optional<std::vector<KeyChoice>> chooseKeys(X11State& xs,
                                                 const std::vector<xkb_keysym_t>& symbols) {
    std::unique_ptr<xkb_context, XkbContextDeleter> context(
        xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context) return std::nullopt;
    auto keyboard = readKeyboard(xs, context.get());
    if (!keyboard) return std::nullopt;
    auto table = reachable(*keyboard);

    std::vector<xkb_keysym_t> missing;
    for (xkb_keysym_t s : symbols)
        if (!table.contains(s) && std::ranges::find(missing, s) == missing.end())
            missing.push_back(s);
    if (!missing.empty()) {
        std::vector<std::uint8_t> spare = spareKeys(xs, *keyboard);
        if (spare.size() < missing.size()) return std::nullopt;
        BorrowedKeys& borrowed = xs.borrowed.emplace();
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Both cases, so that Caps Lock acts on the borrowed key as on
            // any letter key and the choice below allows for it.
            const xcb_keysym_t row[2] = {xkb_keysym_to_lower(missing[i]),
                                         xkb_keysym_to_upper(missing[i])};
            xcb_change_keyboard_mapping(xs.conn, 1, spare[i], 2, row);
            borrowed.codes.push_back(spare[i]);
        }
        borrowed.until = Steady::now() + borrowFor;
        roundTrip(xs.conn);
        keyboard = readKeyboard(xs, context.get());
        if (!keyboard) return std::nullopt;
        table = reachable(*keyboard);
    }

    std::vector<KeyChoice> keys;
    for (xkb_keysym_t s : symbols) {
        auto found = table.find(s);
        if (found == table.end()) return std::nullopt;
        keys.push_back(found->second);
    }
    return keys;
}

bool xtestAvailable(X11State& xs) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(xs.conn, &xcb_test_id);
    return ext && ext->present;
}

}  // namespace

void restoreKeys(X11State& xs, bool now) {
    if (!xs.borrowed || (!now && Steady::now() < xs.borrowed->until)) return;
    const xcb_keysym_t none = 0;
    for (std::uint8_t code : xs.borrowed->codes)
        xcb_change_keyboard_mapping(xs.conn, 1, code, 1, &none);
    xs.borrowed.reset();
    xcb_flush(xs.conn);
}

void pasteAfterShot(X11State& xs, xcb_window_t cameFrom, const std::string& text,
                    const Settings& current) {
    auto target = typing::targetOf(current);
    if (!target) return;
    restoreKeys(xs, true);
    const xcb_window_t* cameFromWindow = cameFrom == XCB_WINDOW_NONE ? nullptr : &cameFrom;
    auto plan = typing::planPaste(*target, xtestAvailable(xs), text, cameFromWindow,
                                  [&](std::string_view program) {
                                      xcb_window_t found = programWindow(xs, program);
                                      return found == XCB_WINDOW_NONE
                                                 ? std::nullopt
                                                 : std::optional<xcb_window_t>(found);
                                  });
    if (!plan) {
        // Said once: the server will not gain the extension while it runs.
        if (plan.error().kind == typing::RefusalKind::cannotType) {
            if (!xs.cannotTypeSaid) reportFailure(plan.error().message);
            xs.cannotTypeSaid = true;
        } else {
            reportFailure(plan.error().message);
        }
        return;
    }
    const xcb_window_t window = plan->window;
    const std::string& lost = plan->lost;
    if (plan->program) activate(xs, window);
    const auto within = plan->program ? programFocusWithin : focusBackWithin;
    if (!waitUntil(xs, [&] { return hasFocus(xs, window, plan->program); }, within)) {
        reportFailure(lost);
        return;
    }

    ModifierKeys modifiers = readModifierKeys(xs);
    releaseModifiers(xs, modifiers);
    auto keys = chooseKeys(xs, plan->symbols);
    if (!keys || (modifiers.shift.empty() &&
                  std::ranges::any_of(*keys, [](const KeyChoice& k) { return k.shift; }))) {
        restoreKeys(xs, true);
        reportFailure(typing::untypable);
        return;
    }
    // Asked before every key: the focus may move while the text is typed,
    // and no key may reach another window.
    for (const KeyChoice& key : *keys) {
        answerPastes(xs);
        if (!hasFocus(xs, window, plan->program)) {
            reportFailure(lost);
            break;
        }
        if (key.shift) fakeKey(xs, XCB_KEY_PRESS, modifiers.shift.front());
        fakeKey(xs, XCB_KEY_PRESS, key.code);
        fakeKey(xs, XCB_KEY_RELEASE, key.code);
        if (key.shift) fakeKey(xs, XCB_KEY_RELEASE, modifiers.shift.front());
    }
    if (xs.borrowed) xs.borrowed->until = Steady::now() + borrowFor;
    roundTrip(xs.conn);
}

}  // namespace peekaroo::x11
