/*
 * Turns key presses into text and then into changes to the marked spots. LayoutTyping::open sets
 * up the xkbcommon objects, press() translates one key code at a time, and applyKey carries the
 * result to a SpotList and its open note. The compose state lives on between presses, so they have
 * to go through press() in the order typed. A keysym of 0 links the halves: press() gives it for a
 * key that a sequence swallowed, and applyKey then leaves everything alone.
 */
#include "markup/keys.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>

#include "core/paths.hpp"

namespace peekaroo::markup {

std::string composeLocale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        // A variable set to nothing counts as unset, and the search goes on to the next name.
        std::string value = envValue(name);
        if (!value.empty()) return value;
    }
    return "C";
}

struct LayoutTyping::Impl {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    xkb_compose_table* table = nullptr;
    xkb_compose_state* compose = nullptr;

    // open() can return with only some of these made, so each is checked. What was built on
    // another object goes before it.
    ~Impl() {
        if (compose) xkb_compose_state_unref(compose);
        if (table) xkb_compose_table_unref(table);
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }
};

LayoutTyping::LayoutTyping(std::unique_ptr<Impl> state) : impl_(std::move(state)) {}
LayoutTyping::~LayoutTyping() = default;

Result<std::unique_ptr<LayoutTyping>> LayoutTyping::open(xkb_keymap* keymap) {
    if (!keymap) return fail("the keyboard layout could not be read");
    auto made = std::make_unique<Impl>();
    made->keymap = xkb_keymap_ref(keymap);
    made->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!made->context) return fail("xkbcommon could not start");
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
    return std::unique_ptr<LayoutTyping>(new LayoutTyping(std::move(made)));
}

TypedKey LayoutTyping::press(std::uint32_t key, KeyModifiers m) {
    Impl& k = *impl_;
    // Sets the whole modifier state anew from what the front end reports, so key releases need not
    // be followed here. The group goes in as the locked layout.
    xkb_state_update_mask(k.state, m.depressed, m.latched, m.locked, 0, 0, m.group);
    TypedKey out;
    out.keysym = xkb_state_key_get_one_sym(k.state, key);
    if (k.compose && out.keysym != XKB_KEY_NoSymbol) {
        xkb_compose_state_feed(k.compose, out.keysym);
        switch (xkb_compose_state_get_status(k.compose)) {
            case XKB_COMPOSE_COMPOSING:
                // Dead acute then e: the first press ends here with no text, the second comes out
                // below as é.
                out.keysym = 0;
                return out;
            case XKB_COMPOSE_COMPOSED: {
                char text[64];
                int n = xkb_compose_state_get_utf8(k.compose, text, sizeof text);
                out.keysym = xkb_compose_state_get_one_sym(k.compose);
                // xkbcommon returns the full length even if it had to cut the text, so the count
                // is capped at the 63 bytes that fit beside the closing NUL.
                if (n > 0) out.text.assign(text, std::size_t(std::min<int>(n, sizeof text - 1)));
                xkb_compose_state_reset(k.compose);
                return out;
            }
            case XKB_COMPOSE_CANCELLED:
                // The key that breaks a sequence is dropped along with it, so an Escape pressed
                // then only ends the sequence and removes no spot.
                xkb_compose_state_reset(k.compose);
                out.keysym = 0;
                return out;
            case XKB_COMPOSE_NOTHING:
                break;
        }
    }
    char text[64];
    int n = xkb_state_key_get_utf8(k.state, key, text, sizeof text);
    if (n > 0) out.text.assign(text, std::size_t(std::min<int>(n, sizeof text - 1)));
    return out;
}

KeyOutcome applyKey(SpotList& spots, const TypedKey& key, bool dragging) {
    // Points into the list, null when no note is open. escape() may erase that very spot, so the
    // Escape case must not touch it.
    NoteEditor* note = spots.edited();
    switch (key.keysym) {
        case 0:
            return KeyOutcome::ignored;
        case XKB_KEY_Escape:
            if (dragging) return KeyOutcome::ignored;
            return spots.escape() == EscapeOutcome::cancel ? KeyOutcome::cancel
                                                           : KeyOutcome::changed;
        case XKB_KEY_Return:
        case XKB_KEY_KP_Enter:
            if (dragging) return KeyOutcome::ignored;
            // With no spots enter() gives nothing, which counts as changed here, so an empty shot
            // is not finished.
            return spots.enter() == EnterOutcome::finish ? KeyOutcome::finish
                                                         : KeyOutcome::changed;
        case XKB_KEY_BackSpace:
            if (note) note->backspace();
            break;
        case XKB_KEY_Left:
        case XKB_KEY_KP_Left:
            if (note) note->left();
            break;
        case XKB_KEY_Right:
        case XKB_KEY_KP_Right:
            if (note) note->right();
            break;
        case XKB_KEY_Home:
        case XKB_KEY_KP_Home:
            if (note) note->home();
            break;
        case XKB_KEY_End:
        case XKB_KEY_KP_End:
            if (note) note->end();
            break;
        default:
            // Tab and Shift land here too: insert() drops control characters, and empty text adds
            // nothing.
            if (note) note->insert(key.text);
            break;
    }
    return KeyOutcome::changed;
}

}  // namespace peekaroo::markup
