// The names windows give themselves, made into text shot.md can hold: the
// application from WM_CLASS, Latin-1 and broken UTF-8 made valid, one line.
#pragma once

#include <string>
#include <string_view>

namespace peekaroo::x11 {

// WM_CLASS holds the instance name and the class name, each NUL-ended: the
// class name, or the piece before an empty last piece.
std::string wmClassName(std::string_view value);

// Window titles and names come from any client; shot.md gives each one line,
// so control characters (line breaks above all) become spaces, trimmed at
// the ends, and a window cannot write lines of its own into the text the
// agent reads.
std::string singleLine(std::string_view text);

// STRING properties hold Latin-1: each byte is the code point of its value.
std::string latin1ToUtf8(std::string_view text);

// The text with every byte that does not begin or belong to a well-formed
// UTF-8 sequence (overlong forms, surrogates and code points beyond U+10FFFF
// included) replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace peekaroo::x11
