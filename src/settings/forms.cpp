/*
 * Turns the hand-written hotkey and age texts of the settings into checked values, and supplies
 * the trimming, lowering and integer parsing this rests on. Both parsers lower the text first,
 * because the word, key and unit lookups know lower case only, and give a failure with a message
 * instead of a partial value. The label builder shares the splitting at plus signs but not the
 * checks. Nothing here keeps state between calls.
 */
#include "settings/forms.hpp"

#include <array>
#include <limits>
#include <vector>

#include "core/text.hpp"

namespace peekaroo {

namespace {

// Every Unicode White_Space character, UTF-8 encoded, beyond ASCII.
constexpr std::array<std::string_view, 18> wideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f"};
constexpr std::string_view ideographicSpace = "\u3000";

bool asciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character that begins (atEnd false) or ends
// (atEnd true) the text, 0 when there is none.
std::size_t spaceLength(std::string_view text, bool atEnd) {
    // The length is in bytes, so a caller can strip a whole multi-byte character at once. This
    // check must come first, as front() and back() need a non-empty text.
    if (text.empty()) return 0;
    if (asciiSpace(atEnd ? text.back() : text.front())) return 1;
    auto matches = [&](std::string_view space) {
        return atEnd ? text.ends_with(space) : text.starts_with(space);
    };
    for (std::string_view space : wideSpaces)
        if (matches(space)) return space.size();
    return matches(ideographicSpace) ? ideographicSpace.size() : 0;
}

// Gives at least one part, and empty ones where a plus has nothing beside it: "ctrl+" gives "ctrl"
// and "". The parts are views, so the text's storage must outlive them.
std::vector<std::string_view> splitPlus(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t plus = text.find('+');
        parts.push_back(text.substr(0, plus));
        if (plus == std::string_view::npos) return parts;
        text.remove_prefix(plus + 1);
    }
}

std::optional<std::uint32_t> modifierBit(std::string_view word) {
    if (word == "alt") return 1;
    if (word == "ctrl" || word == "control") return 2;
    if (word == "shift") return 4;
    if (word == "win") return 8;
    return std::nullopt;
}

std::optional<std::uint32_t> keyCode(std::string_view key) {
    // A lone "f" is the letter key; only a longer word can be a function key.
    if (key.size() == 1) {
        char c = key.front();
        if (c >= '0' && c <= '9') return std::uint32_t(c);
        if (c >= 'a' && c <= 'z') return std::uint32_t(upperAsciiChar(c));
        return std::nullopt;
    }
    if (key.size() >= 2 && key.front() == 'f') {
        auto n = parseDecimal(key.substr(1));
        // F1 is 112, so "f9" gives 111 + 9 = 120.
        if (n && *n >= 1 && *n <= 24) return std::uint32_t(111 + *n);
    }
    return std::nullopt;
}

std::optional<std::int64_t> unitSeconds(char unit) {
    switch (unit) {
        case 's':
            return 1;
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        case 'w':
            return 604800;
        default:
            return std::nullopt;
    }
}

}  // namespace

// The result is a view into the caller's text, valid only as long as that is. Text of nothing but
// white space comes back empty.
std::string_view trimSpace(std::string_view text) {
    while (std::size_t n = spaceLength(text, false)) text.remove_prefix(n);
    while (std::size_t n = spaceLength(text, true)) text.remove_suffix(n);
    return text;
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = lowerAsciiChar(c);
    return lower;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate the magnitude unsigned so that the most negative value fits.
    const std::uint64_t limit =
        std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = std::uint64_t(c - '0');
        // Tests before multiplying, so the sum cannot pass the limit. With limit
        // 9223372036854775807, a magnitude of 922337203685477580 may take a 7 but not an 8, unless
        // the number is negative.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return std::int64_t(magnitude);
    // Negating magnitude - 1 and then subtracting 1 reaches the lowest int64 without ever holding
    // its positive twin, which does not fit.
    return magnitude == 0 ? 0 : -std::int64_t(magnitude - 1) - 1;
}

Result<Hotkey> parseHotkey(std::string_view text) {
    std::string compact;
    // Only the plain space is dropped, inside words too; a tab stays and makes its word unknown.
    for (char c : text)
        if (c != ' ') compact += c;
    compact = lowerAscii(compact);
    std::vector<std::string_view> parts = splitPlus(compact);
    if (parts.size() < 2) return fail("a hotkey needs modifiers and a key: " + std::string(text));

    Hotkey result;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto bit = modifierBit(parts[i]);
        if (!bit) return fail("unknown modifier: " + std::string(parts[i]));
        // Or-ing makes a repeated modifier harmless: "ctrl+control+1" gives 2.
        result.modifiers |= *bit;
    }
    // Shift alone would steal ordinary typing.
    if ((result.modifiers & 11u) == 0) return fail("needs ctrl, alt or win: " + std::string(text));

    auto code = keyCode(parts.back());
    if (!code) return fail("unknown key: " + std::string(parts.back()));
    result.key = *code;
    return result;
}

std::string hotkeyLabel(std::string_view text) {
    std::string lower = lowerAscii(trimSpace(text));
    std::string label;
    bool first = true;
    for (std::string_view raw : splitPlus(lower)) {
        if (!first) label += " + ";
        first = false;
        std::string part(trimSpace(raw));
        // The separator is already added, so "ctrl+" shows as "Ctrl + ".
        if (part.empty()) continue;
        if ((part.size() == 2 || part.size() == 3) && part.front() == 'f') {
            for (char& c : part) c = upperAsciiChar(c);
        } else {
            part.front() = upperAsciiChar(part.front());
        }
        label += part;
    }
    return label;
}

Result<KeepFor> parseKeepFor(std::string_view text) {
    std::string trimmed = lowerAscii(trimSpace(text));
    if (trimmed.empty()) return fail("empty");
    // Must precede the unit lookup, which would refuse the final "r".
    if (trimmed == "forever") return KeepFor{std::chrono::nanoseconds{0}, true};

    auto unit = unitSeconds(trimmed.back());
    if (!unit) return fail("unknown unit in " + trimmed);
    auto number = parseDecimal(std::string_view(trimmed).substr(0, trimmed.size() - 1));
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    // Zero and negative ages are refused, and the number is read only once known to be there. "1d"
    // gives 86400 seconds, then 86400000000000 nanoseconds; "106751d" still fits, "106752d"
    // overflows and fails.
    if (!number || *number <= 0 || __builtin_mul_overflow(*number, *unit, &seconds) ||
        __builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos))
        return fail("not a number: " + trimmed);
    return KeepFor{std::chrono::nanoseconds{nanos}, false};
}

}  // namespace peekaroo
