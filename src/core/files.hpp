// File-system helpers shared by the units that read and write small files.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace peekaroo {

// mkdir -p, making every missing folder with permission 0700 (before the
// umask). A folder that another process makes meanwhile counts as made.
Result<void> makeFolders(const std::string& path);

// The whole content of a regular file. Anything else at the path (a FIFO, a
// device) is an error rather than a read that could block or never end.
Result<std::string> readWholeFile(const std::string& path);

// Writes all of `bytes` to `fd`, again after signals and short writes.
// Returns 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

enum class LinkAtPath { follow, refuse };

// Creates or truncates a private file (0600 before the umask) and writes all
// of `bytes`; only a regular file is written to, and with LinkAtPath::refuse
// a symbolic link at the path is an error instead of being followed.
Result<void> writeWholeFile(const std::string& path, std::string_view bytes,
                            LinkAtPath links = LinkAtPath::follow);

}  // namespace peekaroo
