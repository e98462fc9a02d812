// Window titles and class names in any bytes, as the X11 front end cleans
// them for shot.md: valid UTF-8, one line, and text that was already clean
// comes through unchanged.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "x11/text.hpp"

using namespace peekaroo;
using namespace peekaroo::x11;

namespace {

// Independent of the code under test: decodes and re-encodes every code
// point, so only well-formed UTF-8 survives unchanged.
bool wellFormed(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + std::size_t(n) > s.size()) return false;
        std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 2) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += std::size_t(n);
    }
    return true;
}

bool oneLine(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return s.empty() || (s.front() != ' ' && s.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);

    const std::string valid = validUtf8(raw);
    FUZZ_CHECK(wellFormed(valid));
    FUZZ_CHECK(validUtf8(valid) == valid);
    if (wellFormed(raw)) FUZZ_CHECK(valid == raw);

    const std::string latin = latin1ToUtf8(raw);
    FUZZ_CHECK(wellFormed(latin));
    std::string back;  // every code point below 256 is one byte again
    for (std::size_t i = 0; i < latin.size(); ++i) {
        auto b = static_cast<unsigned char>(latin[i]);
        if (b < 0x80) {
            back += char(b);
        } else {
            back += char(((b & 0x03) << 6) | (static_cast<unsigned char>(latin[i + 1]) & 0x3F));
            ++i;
        }
    }
    FUZZ_CHECK(back == raw);

    for (const std::string& title : {valid, latin}) {
        const std::string line = singleLine(title);
        FUZZ_CHECK(oneLine(line));
        FUZZ_CHECK(wellFormed(line));
        FUZZ_CHECK(singleLine(line) == line);
    }

    const std::string name = wmClassName(raw);
    FUZZ_CHECK(name.size() <= raw.size());
    FUZZ_CHECK(name.find('\0') == std::string::npos);
    return 0;
}
