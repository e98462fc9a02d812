// The portal's answer, a URI naming the picture it wrote: a path comes out
// only for a local file: URI, absolute, without NUL, and a file: URI made
// from that path names the same path again.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "core/text.hpp"
#include "wayland/portal_uri.hpp"

using namespace peekaroo;

namespace {

std::string uriOf(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += char(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);
    auto path = wayland::filePath(uri);
    if (!path) return 0;
    FUZZ_CHECK(equalsIgnoringAsciiCase(std::string_view(uri).substr(0, 5), "file:"));
    FUZZ_CHECK(!path->empty() && path->front() == '/');
    FUZZ_CHECK(path->find('\0') == std::string::npos);
    auto again = wayland::filePath(uriOf(*path));
    FUZZ_CHECK(again && *again == *path);
    return 0;
}
