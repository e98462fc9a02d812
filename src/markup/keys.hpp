// Typing a note in the user's layout, whichever front end read the keymap:
// xkbcommon turns key codes and modifiers into keysyms and text, and the
// compose table of the locale makes dead keys and compose sequences work.
// Then what each key does to the spots and the note being typed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "markup/spots.hpp"

struct xkb_keymap;

namespace peekaroo::markup {

// What one key press typed.
struct TypedKey {
    std::uint32_t keysym = 0;  // after composing; 0 while a sequence is under way
    std::string text;          // UTF-8, empty for keys that type nothing
};

// The modifier state of a key press as xkbcommon counts it.
struct KeyModifiers {
    std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
};

// The locale whose compose table applies, as the C library would pick it:
// LC_ALL, LC_CTYPE, LANG, else "C".
std::string composeLocale();

class LayoutTyping {
public:
    // Types with `keymap` (which it takes a reference of) and the locale's
    // compose table.
    static Result<std::unique_ptr<LayoutTyping>> open(xkb_keymap* keymap);
    ~LayoutTyping();
    LayoutTyping(const LayoutTyping&) = delete;
    LayoutTyping& operator=(const LayoutTyping&) = delete;

    // A key press: `key` is an XKB key code.
    TypedKey press(std::uint32_t key, KeyModifiers modifiers);

    struct Impl;

private:
    explicit LayoutTyping(std::unique_ptr<Impl> state);
    std::unique_ptr<Impl> impl_;
};

// What a key did to a marked-up shot.
enum class KeyOutcome { ignored, changed, cancel, finish };

// Escape drops the spot being typed on, else the last, else cancels; Enter
// closes the note, else finishes; Backspace, Left, Right, Home and End edit
// the note; other keys type into it. While a drag is under way Escape and
// Enter wait for it to end.
KeyOutcome applyKey(SpotList& spots, const TypedKey& key, bool dragging);

}  // namespace peekaroo::markup
