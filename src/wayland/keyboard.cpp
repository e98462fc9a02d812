// The keyboard on the overlay: the key that types Escape cancels, and in a
// marked-up shot every key types its note as the user's layout makes it. Which key
// that is belongs to the compositor's keymap (caps:escape makes it Caps Lock,
// caps:swapescape moves it), so the keymap it sends is read with xkbcommon,
// at the first key press rather than at every start.
#include "wayland/keyboard.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "core/unique_fd.hpp"
#include "markup/keys.hpp"
#include "wayland/markup.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {
namespace {

constexpr std::uint32_t keyEscape = 1;  // the evdev code of the key labelled Esc
constexpr std::uint32_t pressed = 1;
constexpr std::uint32_t evdevOffset = 8;  // XKB key codes are evdev codes + 8

struct ContextDeleter {
    void operator()(xkb_context* p) const noexcept { xkb_context_unref(p); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* p) const noexcept { xkb_keymap_unref(p); }
};
struct StateDeleter {
    void operator()(xkb_state* p) const noexcept { xkb_state_unref(p); }
};

// xkbcommon would write its complaints about a keymap to standard error;
// an unreadable keymap only means the key code decides.
void quiet(xkb_context*, xkb_log_level, const char*, va_list) {}

}  // namespace

struct WlKeymap {
    UniqueFd fd;  // the keymap as the compositor sent it, read at the first press
    std::size_t size = 0;
    bool read = false;
    std::unique_ptr<xkb_context, ContextDeleter> context;
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap;
    std::unique_ptr<xkb_state, StateDeleter> state;
    bool hasEscape = false;  // some key of some layout types Escape
    // A marked-up shot's notes are typed with the keymap and compose table.
    std::unique_ptr<markup::LayoutTyping> typing;
    bool typingTried = false;
    std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
};

void WlKeymapDeleter::operator()(WlKeymap* p) const noexcept {
    delete p;
}

namespace {

bool anyKeyTypesEscape(xkb_keymap* keymap) {
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= last; ++key) {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, key);
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, layout);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &syms);
                for (int i = 0; i < count; ++i)
                    if (syms[i] == XKB_KEY_Escape) return true;
            }
        }
    }
    return false;
}

// The largest keymaps (every layout, every option) are a few hundred
// kilobytes; a size beyond this is not believed.
constexpr std::size_t largestKeymap = 4 << 20;

// The keymap's text as the compositor announced it, or none. Read, never
// mapped: a file shorter than its announced size, or cut short while we
// read it, would kill the process with SIGBUS at the first key. Only a
// regular file (a memfd, say) is read at all; a pipe or a device could
// block the run or never end.
std::optional<std::string> keymapText(int fd, std::size_t size) {
    struct stat st;
    if (size == 0 || size > largestKeymap || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < 0 || std::size_t(st.st_size) < size)
        return std::nullopt;
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, text.data() + got, size - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += std::size_t(n);
    }
    // Compositors send the text with its terminating NUL.
    text.resize(::strnlen(text.data(), size));
    return text;
}

void readKeymap(WlKeymap& map) {
    map.read = true;
    if (!map.fd) return;
    const std::optional<std::string> text = keymapText(map.fd.get(), map.size);
    map.fd.reset();
    if (!text) return;
    // The keymap is complete: no include paths or names from the environment.
    map.context.reset(xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                        XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (map.context) {
        xkb_context_set_log_fn(map.context.get(), quiet);
        map.keymap.reset(xkb_keymap_new_from_buffer(map.context.get(), text->data(), text->size(),
                                                    XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS));
    }
    if (!map.keymap) return;
    map.state.reset(xkb_state_new(map.keymap.get()));
    map.hasEscape = map.state && anyKeyTypesEscape(map.keymap.get());
}

bool typesEscape(WlApp& app, std::uint32_t key) {
    WlKeymap* map = app.keymap.get();
    if (map && !map->read) readKeymap(*map);
    if (!map || !map->hasEscape) return key == keyEscape;
    xkb_state_update_mask(map->state.get(), map->depressed, map->latched, map->locked, 0, 0,
                          map->group);
    return xkb_state_key_get_one_sym(map->state.get(), key + evdevOffset) == XKB_KEY_Escape;
}

WlKeymap* readyKeymap(WlApp& app) {
    WlKeymap* map = app.keymap.get();
    if (map && !map->read) readKeymap(*map);
    if (map && map->keymap && !map->typingTried) {
        map->typingTried = true;
        if (auto typing = markup::LayoutTyping::open(map->keymap.get()))
            map->typing = std::move(*typing);
    }
    return map;
}

// A key typed on a note; without a keymap only Escape is known.
void typeKey(WlApp& app, std::uint32_t key) {
    WlKeymap* map = readyKeymap(app);
    markup::TypedKey typed;
    if (map && map->typing)
        typed = map->typing->press(key + evdevOffset,
                                   {map->depressed, map->latched, map->locked, map->group});
    else if (key == keyEscape)
        typed.keysym = XKB_KEY_Escape;
    markupKey(app, typed.keysym, typed.text);
}

// Held keys type again as the compositor's repeat_info says; the keys that
// end or undo something act once per press.
bool repeats(WlApp& app, std::uint32_t key) {
    WlKeymap* map = app.keymap.get();
    if (app.repeat.rate <= 0 || !map || !map->keymap || !map->state) return false;
    if (!xkb_keymap_key_repeats(map->keymap.get(), key + evdevOffset)) return false;
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(map->state.get(), key + evdevOffset);
    return sym != XKB_KEY_Escape && sym != XKB_KEY_Return && sym != XKB_KEY_KP_Enter;
}

void markupKeyEvent(WlApp& app, std::uint32_t key, bool down) {
    if (!down) {
        if (app.repeat.key == key + evdevOffset) app.repeat.key = 0;
        return;
    }
    app.repeat.key = 0;
    typeKey(app, key);
    if (app.outcome == RunEnd::going && repeats(app, key)) {
        app.repeat.key = key + evdevOffset;
        app.repeat.at =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(app.repeat.delay);
    }
}

// A new keymap replaces the old one (a compositor sends one whenever the
// seat's active keyboard changes); only XKB text can be read.
void handleKeyboardKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                          std::uint32_t size) {
    auto* app = static_cast<WlApp*>(data);
    UniqueFd owned(fd);
    // Once the shot is settled no key matters: no descriptor is kept for
    // the minutes the process may serve the clipboard.
    if (app->outcome != RunEnd::going) {
        app->keymap.reset();
        return;
    }
    app->keymap.reset(new WlKeymap);
    app->repeat.key = 0;
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) return;
    app->keymap->fd = std::move(owned);
    app->keymap->size = size;
}

void handleKeyboardEnter(void* data, wl_keyboard*, std::uint32_t serial, wl_surface*, wl_array*) {
    static_cast<WlApp*>(data)->serial = serial;
}

void handleKeyboardLeave(void* data, wl_keyboard*, std::uint32_t serial, wl_surface*) {
    auto* app = static_cast<WlApp*>(data);
    app->serial = serial;
    app->repeat.key = 0;
}

void handleKeyboardKey(void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t,
                       std::uint32_t key, std::uint32_t state) {
    auto* app = static_cast<WlApp*>(data);
    app->serial = serial;
    if (app->outcome == RunEnd::going) app->mode->key(*app, key, state == pressed);
}

void handleKeyboardModifiers(void* data, wl_keyboard*, std::uint32_t serial,
                             std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                             std::uint32_t group) {
    auto* app = static_cast<WlApp*>(data);
    app->serial = serial;
    if (WlKeymap* map = app->keymap.get()) {
        map->depressed = depressed;
        map->latched = latched;
        map->locked = locked;
        map->group = group;
    }
}

void handleKeyboardRepeatInfo(void* data, wl_keyboard*, std::int32_t rate, std::int32_t delay) {
    auto* app = static_cast<WlApp*>(data);
    app->repeat.rate = rate;
    app->repeat.delay = std::max(delay, 0);
}

}  // namespace

void singleKey(WlApp& app, std::uint32_t key, bool pressed) {
    if (pressed && typesEscape(app, key)) cancelShot(app);
}

void markedUpKey(WlApp& app, std::uint32_t key, bool pressed) {
    markupKeyEvent(app, key, pressed);
}

std::optional<std::chrono::steady_clock::time_point> repeatDeadline(const WlApp& app) {
    if (!app.markup || app.repeat.key == 0) return std::nullopt;
    return app.repeat.at;
}

void repeatKeys(WlApp& app) {
    if (!app.markup || app.repeat.key == 0 || app.outcome != RunEnd::going) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < app.repeat.at) return;
    const std::uint32_t key = app.repeat.key;
    typeKey(app, key - evdevOffset);
    // A slow loop types once, not the whole backlog.
    app.repeat.at = now + std::chrono::microseconds(1'000'000 / std::max(app.repeat.rate, 1));
}

void prepareTyping(WlApp& app) {
    (void)readyKeymap(app);
}

constexpr wl_keyboard_listener keyboardListener = {
    .keymap = &handleKeyboardKeymap,
    .enter = &handleKeyboardEnter,
    .leave = &handleKeyboardLeave,
    .key = &handleKeyboardKey,
    .modifiers = &handleKeyboardModifiers,
    .repeat_info = &handleKeyboardRepeatInfo,
};

}  // namespace peekaroo::wayland
