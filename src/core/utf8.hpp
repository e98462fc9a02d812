// Text from other programs (window titles, app names) made fit for one line
// of shot.md.
#pragma once

#include <string>
#include <string_view>

namespace peekaroo {

// Window titles and names come from any client; shot.md gives each one line,
// so control characters (line breaks above all) become spaces, trimmed at
// the ends, and a window cannot write lines of its own into the text the
// agent reads.
std::string singleLine(std::string_view text);

// The text with every byte that does not begin or belong to a well-formed
// UTF-8 sequence (overlong forms, surrogates and code points beyond U+10FFFF
// included) replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace peekaroo
