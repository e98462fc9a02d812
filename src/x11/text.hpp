// The names windows give themselves, made into text shot.md can hold: the
// application from WM_CLASS and Latin-1 made UTF-8; core/utf8.hpp makes them
// valid and one line.
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace peekaroo::x11 {

// WM_CLASS holds the instance name and the class name, each NUL-ended: the
// class name, or the piece before an empty last piece.
std::string wmClassName(std::string_view value);

// STRING properties hold Latin-1: each byte is the code point of its value.
std::string latin1ToUtf8(std::string_view text);

}  // namespace peekaroo::x11
