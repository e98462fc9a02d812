/*
 * Turns raw window property bytes into strings that own their text, with one helper for WM_CLASS
 * and one for Latin-1; neither keeps state.
 */
#include "x11/text.hpp"

#include <vector>

namespace peekaroo::x11 {

std::string wmClassName(std::string_view value) {
    if (value.empty()) return {};
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t nul = value.find('\0', start);
        if (nul == std::string_view::npos) {
            pieces.push_back(value.substr(start));
            break;
        }
        pieces.push_back(value.substr(start, nul - start));
        start = nul + 1;
    }
    // The closing NUL leaves an empty last piece: "xterm\0XTerm\0" splits into "xterm", "XTerm"
    // and "", which gives "XTerm".
    if (pieces.back().empty() && pieces.size() >= 2) return std::string(pieces[pieces.size() - 2]);
    return std::string(pieces.back());
}

std::string latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // Values 0x80 to 0xFF take two bytes: 0xE9 becomes 0xC3 0xA9.
            out += char(0xC0 | (b >> 6));
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

}  // namespace peekaroo::x11
