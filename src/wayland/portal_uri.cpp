#include "wayland/portal_uri.hpp"

#include <uriparser/Uri.h>

#include <vector>

#include "core/text.hpp"

namespace peekaroo::wayland {

Error readFailure(std::string_view cause) {
    return Error{"could not read the picture the desktop wrote: " + std::string(cause)};
}

Result<std::string> filePath(const std::string& uri) {
    UriUriA parsed;
    const char* errorPos = nullptr;
    if (uriParseSingleUriA(&parsed, uri.c_str(), &errorPos) != URI_SUCCESS)
        return fail("the desktop named the picture by a URI that is not valid: " + uri);
    std::string scheme(parsed.scheme.first ? parsed.scheme.first : "",
                       parsed.scheme.first ? std::size_t(parsed.scheme.afterLast - parsed.scheme.first)
                                           : 0);
    uriFreeUriMembersA(&parsed);
    // Only a local file may be read and then deleted.
    if (!equalsIgnoringAsciiCase(scheme, "file")) return std::unexpected(readFailure("not a local file: " + uri));
    std::vector<char> path(uri.size() + 1);
    if (uriUriStringToUnixFilenameA(uri.c_str(), path.data()) != URI_SUCCESS)
        return fail("the desktop named the picture by a URI that is not valid: " + uri);
    return std::string(path.data());
}

}  // namespace peekaroo::wayland
