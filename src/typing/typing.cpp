/*
 * Decides which program a paste is for, tells whether a process or window belongs to it, and turns
 * text into keysyms and keysyms into an XKB keymap. The text is decoded one code point at a time,
 * and a single one that cannot be typed refuses the whole text. In the keymap the position of a
 * keysym in the span fixes its key code. No state is kept between calls, and failure comes back as
 * an empty optional or string.
 */
#include "typing/typing.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/files.hpp"
#include "core/text.hpp"
#include "feedback/feedback.hpp"
#include "settings/forms.hpp"
#include "settings/settings.hpp"

namespace peekaroo::typing {

std::optional<PasteTarget> targetOf(const Settings& current) {
    if (!current.pasteOn()) return std::nullopt;
    // "previous" is a reserved word here, so it is never taken as a program's name.
    if (current.pasteInto == "previous") return PasteTarget{true, {}};
    return PasteTarget{false, current.pasteInto};
}

namespace {

// One code point from the front of `text`, or none for a malformed,
// overlong or surrogate sequence.
std::optional<char32_t> nextCodePoint(std::string_view& text) {
    // Reads the first byte unchecked, so `text` must not be empty. On failure `text` is left as it
    // was.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || length > text.size()) return std::nullopt;
    // The shift leaves the payload bits of the lead byte: for C3 A9 the mask is 0x1F, giving 3,
    // and the next byte makes it 3 << 6 | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // Indexed by length; C0 80 decodes to 0, below 0x80, and is refused as overlong.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    text.remove_prefix(length);
    return c;
}

}  // namespace

// Keeps order and repeats, one keysym per code point. Empty text gives an empty vector, not a
// failure.
std::optional<std::vector<xkb_keysym_t>> keysymsOf(std::string_view text) {
    std::vector<xkb_keysym_t> symbols;
    while (!text.empty()) {
        auto c = nextCodePoint(text);
        if (!c) return std::nullopt;
        // Other control characters have no key a window would take as text.
        if ((*c < 0x20 && *c != U'\n' && *c != U'\t') || (*c >= 0x7F && *c < 0xA0))
            return std::nullopt;
        xkb_keysym_t symbol = *c == U'\n'   ? XKB_KEY_Return
                              : *c == U'\t' ? XKB_KEY_Tab
                                            : xkb_utf32_to_keysym(*c);
        if (symbol == XKB_KEY_NoSymbol) return std::nullopt;
        symbols.push_back(symbol);
    }
    return symbols;
}

std::string executableName(std::uint32_t pid) {
    if (pid == 0) return {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink cuts off silently and adds no terminator, so a full buffer counts as a failure.
    if (n <= 0 || std::size_t(n) >= sizeof target) return {};
    std::string_view path(target, std::size_t(n));
    // A program replaced by an upgrade while it runs still is that program.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isProgram(std::string_view wanted, std::uint32_t pid, std::span<const std::string> classes) {
    // executableName gives an empty string on failure, which an empty `wanted` would match.
    if (wanted.empty()) return false;
    if (pid != 0) {
        if (executableName(pid) == wanted) return true;
        // Also tried when the exe link cannot be read, as for another user's process. Linux cuts
        // comm to 15 characters, so a longer name cannot match here.
        auto comm = readWholeFile("/proc/" + std::to_string(pid) + "/comm");
        if (comm && trimSpace(*comm) == wanted) return true;
    }
    return std::ranges::any_of(classes, [&](const std::string& name) {
        return equalsIgnoringAsciiCase(name, wanted);
    });
}

std::string keymapText(std::span<const xkb_keysym_t> symbols) {
    // evdev codes are xkb key codes less 8, and X11 stops at key code 255.
    if (symbols.size() > 255 - 8 - firstEvdevCode) return {};
    std::string codes, keys;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        std::string key = "<K" + std::to_string(i) + ">";
        // Keysym i sits on evdev code firstEvdevCode + i, written 8 higher as XKB counts.
        codes += "    " + key + " = " + std::to_string(firstEvdevCode + 8 + i) + ";\n";
        char name[64];
        if (xkb_keysym_get_name(symbols[i], name, sizeof name) <= 0) return {};
        keys += "    key " + key + " { [ " + name + " ] };\n";
    }
    return "xkb_keymap {\n"
           "  xkb_keycodes \"peekaroo\" {\n    minimum = 8;\n    maximum = 255;\n" +
           codes +
           "  };\n"
           // Self-contained: the compositor compiles it with whatever
           // keyboard data it has, or none.
           "  xkb_types \"peekaroo\" {\n"
           "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
           "  };\n"
           "  xkb_compatibility \"peekaroo\" { };\n"
           "  xkb_symbols \"peekaroo\" {\n" +
           keys + "  };\n};\n";
}

// Like the next notice, says that nothing was typed, so it is true only before the first key is
// sent.
std::string programMissing(std::string_view program) {
    return "No window of " + std::string(program) +
           " was found, so nothing was typed. Paste the path yourself.";
}

std::string programNotFocused(std::string_view program) {
    return "The window of " + std::string(program) +
           " did not take the focus, so nothing was typed. Paste the path yourself.";
}


}  // namespace peekaroo::typing
