#include "wayland/portal_uri.hpp"

#include <uriparser/Uri.h>

#include "core/text.hpp"

namespace peekaroo::wayland {

Error readFailure(std::string_view cause) {
    return Error{"could not read the picture the desktop wrote: " + std::string(cause)};
}

namespace {

std::string_view textOf(const UriTextRangeA& range) {
    if (!range.first) return {};
    return std::string_view(range.first, std::size_t(range.afterLast - range.first));
}

struct ParsedUri {
    UriUriA uri{};
    ~ParsedUri() { uriFreeUriMembersA(&uri); }
};

}  // namespace

Result<std::string> filePath(const std::string& uri) {
    auto invalid = [&uri] {
        return fail("the desktop named the picture by a URI that is not valid: " + uri);
    };
    ParsedUri parsed;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&parsed.uri, uri.data(), uri.data() + uri.size(), &errorPos) !=
        URI_SUCCESS)
        return invalid();
    const UriUriA& u = parsed.uri;
    // Only a local file may be read and then deleted: the scheme in any
    // case, and no host but this one.
    const bool authority = u.hostText.first != nullptr;
    if (!equalsIgnoringAsciiCase(textOf(u.scheme), "file") || u.userInfo.first ||
        u.portText.first ||
        (authority && !textOf(u.hostText).empty() &&
         !equalsIgnoringAsciiCase(textOf(u.hostText), "localhost")))
        return std::unexpected(readFailure("not a local file: " + uri));
    // The path alone names the file: a relative one names none, and a query
    // or fragment would be read as part of the name.
    if (!(authority || u.absolutePath) || !u.pathHead || u.query.first || u.fragment.first)
        return invalid();
    std::string path;
    for (const UriPathSegmentA* segment = u.pathHead; segment; segment = segment->next) {
        std::string name(textOf(segment->text));
        name.resize(std::size_t(uriUnescapeInPlaceExA(name.data(), URI_FALSE, URI_BR_DONT_TOUCH) -
                                name.data()));
        // A decoded NUL would cut the path short at another file, a decoded
        // slash would split a name in two: neither names the file the URI does.
        if (name.find_first_of(std::string_view("\0/", 2)) != std::string::npos) return invalid();
        path += '/';
        path += name;
    }
    return path;
}

}  // namespace peekaroo::wayland
