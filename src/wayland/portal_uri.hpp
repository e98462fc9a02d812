// The desktop portal's answer names the picture it wrote by a file: URI.
// It comes from another process, so it is read as untrusted.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace peekaroo::wayland {

// "could not read the picture the desktop wrote: <cause>"
Error readFailure(std::string_view cause);

// The file's path for a file: URI, percent-escapes decoded.
Result<std::string> filePath(const std::string& uri);

}  // namespace peekaroo::wayland
