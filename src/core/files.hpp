// File-system helpers shared by the units that create folders.
#pragma once

#include <string>

#include "core/error.hpp"

namespace peekaroo {

// mkdir -p, making every missing folder with permission 0700 (before the
// umask). A folder that another process makes meanwhile counts as made.
Result<void> makeFolders(const std::string& path);

}  // namespace peekaroo
