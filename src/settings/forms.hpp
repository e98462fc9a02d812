// The small text forms people write in the settings file: hotkeys such as
// "ctrl+shift+1" and keep-for ages such as "1d" or "forever".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace peekaroo {

// Modifier bits and key codes follow the Windows hot-key numbering:
// alt 1, ctrl 2, shift 4, win 8; keys '0'-'9', 'A'-'Z', F1-F24 as 112-135.
struct Hotkey {
    std::uint32_t modifiers = 0;
    std::uint32_t key = 0;
};

Result<Hotkey> parseHotkey(std::string_view text);

// "ctrl+shift+1" -> "Ctrl + Shift + 1"; never fails and checks nothing.
std::string hotkeyLabel(std::string_view text);

struct KeepFor {
    std::chrono::nanoseconds span{0};
    bool forever = false;
};

// A span too long for a signed 64-bit count of nanoseconds is rejected
// rather than wrapped, so a sweep can never see a negative age.
Result<KeepFor> parseKeepFor(std::string_view text);

// Text helpers shared with the settings reader.

// Strips Unicode white space (UTF-8) from both ends.
std::string_view trimSpace(std::string_view text);

// Lowers ASCII letters only; other bytes are kept as they are.
std::string lowerAscii(std::string_view text);

// A decimal integer with an optional leading '+' or '-' and at least one
// digit, nothing else; nullopt when malformed or outside the int64 range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace peekaroo
