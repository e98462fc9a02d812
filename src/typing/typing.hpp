// What both front ends share for typing the clipboard text into a window:
// where the pasteInto setting sends it, the text as key symbols, how a
// program is recognised by name, the keymap a virtual keyboard announces,
// and the notifications that say why nothing was typed.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peekaroo {

struct Settings;

namespace typing {

// Where the text goes: the window that had the focus, or the most recently
// used window of the named program.
struct PasteTarget {
    bool previous = false;
    std::string program;  // when not previous
};

// None when the setting is off.
std::optional<PasteTarget> targetOf(const Settings& current);

// The key symbol of each character, a line feed as Return and a tab as Tab.
// None when the text is not UTF-8 or holds another control character or one
// no key symbol stands for: then nothing of it is typed.
std::optional<std::vector<xkb_keysym_t>> keysymsOf(std::string_view text);

// The base name of a local process's executable (what /proc/PID/exe
// points to); empty when it cannot be read.
std::string executableName(std::uint32_t pid);

// Whether a window names the program the user wrote: the base name of its
// process's executable, or its command name, exactly; or, for a window of
// another host or an unreadable process, its class or app id regardless of
// ASCII case.
bool isProgram(std::string_view wanted, std::uint32_t pid, std::span<const std::string> classes);

// A complete keymap holding each of `symbols` on a key of its own, one
// level, no modifiers: key i has the evdev code firstEvdevCode + i. Empty
// when there are more symbols than keys.
inline constexpr std::uint32_t firstEvdevCode = 1;
std::string keymapText(std::span<const xkb_keysym_t> symbols);

// The notifications (title "Peekaroo").
inline constexpr std::string_view cannotType =
    "This desktop does not let Peekaroo type, so paste the path yourself.";
inline constexpr std::string_view focusLost =
    "The window you came from is gone or lost the focus, so nothing was typed. Paste the path "
    "yourself.";
inline constexpr std::string_view noFocus =
    "No window had the focus when the shot began, so nothing was typed. Paste the path yourself.";
inline constexpr std::string_view untypable =
    "The path holds a character that cannot be typed, so nothing was typed. Paste the path "
    "yourself.";
std::string programMissing(std::string_view program);
std::string programNotFocused(std::string_view program);

// Why nothing is typed, and the sentence that tells the user so.
enum class RefusalKind { cannotType, untypable, noFocus, programMissing };
struct PasteRefusal {
    RefusalKind kind;
    std::string message;
};

// What is to be typed where: the window (the front end's own handle), the
// text's key symbols, and what to say should the window lose the focus
// before the end.
template <class Window>
struct PastePlan {
    Window window;
    bool program = false;  // a named program's window, to be given the focus
    std::vector<xkb_keysym_t> symbols;
    std::string lost;
};

// Where the text is typed, or why not, once the setting named `target`:
// `canType` is whether the desktop lets a program type, `cameFrom` the
// window that had the focus when the shot began (null: none was known), and `find(program)` looks
// up the program's window, asked only when it is the target and all else
// allows typing.
template <class Window, class Finder>
std::expected<PastePlan<Window>, PasteRefusal> planPaste(const PasteTarget& target, bool canType,
                                                         std::string_view text,
                                                         const Window* cameFrom,
                                                         Finder&& find) {
    using Refused = std::unexpected<PasteRefusal>;
    if (!canType) return Refused({RefusalKind::cannotType, std::string(cannotType)});
    auto symbols = keysymsOf(text);
    if (!symbols) return Refused({RefusalKind::untypable, std::string(untypable)});
    if (target.previous) {
        if (!cameFrom) return Refused({RefusalKind::noFocus, std::string(noFocus)});
        return PastePlan<Window>{*cameFrom, false, std::move(*symbols), std::string(focusLost)};
    }
    std::optional<Window> found = find(std::string_view(target.program));
    if (!found)
        return Refused({RefusalKind::programMissing, programMissing(target.program)});
    return PastePlan<Window>{*found, true, std::move(*symbols), programNotFocused(target.program)};
}

}  // namespace typing
}  // namespace peekaroo
