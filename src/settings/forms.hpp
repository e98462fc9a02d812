// The small text forms people write in the settings file: hotkeys such as
// "ctrl+shift+1" and keep-for ages such as "1d" or "forever".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace peekaroo {

// Modifier bits and key codes follow the Windows hot-key numbering:
// alt 1, ctrl 2, shift 4, win 8; keys '0'-'9', 'A'-'Z', F1-F24 as 112-135.
struct hotkey {
    std::uint32_t modifiers = 0;
    std::uint32_t key = 0;
};

Result<hotkey> parseHotkey(std::string_view text);

// "ctrl+shift+1" -> "Ctrl + Shift + 1"; never fails and checks nothing.
std::string hotkeyLabel(std::string_view text);

struct keepFor {
    std::chrono::nanoseconds span{0};
    bool forever = false;
};

Result<keepFor> parseKeepFor(std::string_view text);

}  // namespace peekaroo
