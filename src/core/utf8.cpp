/*
 * Cleans text byte by byte in two independent ways. singleLine blanks control characters without
 * checking the encoding, while validUtf8 repairs the encoding but lets control characters through,
 * so text that needs both must pass through both.
 */
#include "core/utf8.hpp"

namespace peekaroo {

std::string singleLine(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    std::size_t first = line.find_first_not_of(' ');
    // Empty or all-blank text stops here, as substr would throw when given npos as its start.
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

std::string validUtf8(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;  // 0x80-0xC1 and 0xF5-0xFF never begin one
        if (b < 0x80)
            length = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            length = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            length = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            length = 4;
        // The second byte's range rules out overlong forms, surrogates and
        // code points beyond U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
        // A sequence cut short by the end of the text fails here, before the loop could read past
        // it.
        bool ok = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            ok = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        }
        if (ok) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Only the lead byte is given up, so what follows is judged afresh: E2 41 becomes
            // U+FFFD and "A", while a final E2 82 becomes two U+FFFD.
            out += replacement;
            ++i;
        }
    }
    return out;
}

}  // namespace peekaroo
