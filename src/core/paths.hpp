// Environment look-ups and lexical path joining shared by every unit.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace peekaroo {

// The variable's value, or "" when it is unset.
std::string envValue(const char* name);

// Joins the non-empty parts with one "/" and cleans the result lexically
// (doubled separators, "." and ".." parts, a trailing "/"). All parts empty
// gives "".
std::string joinPath(std::initializer_list<std::string_view> parts);

// The user's home folder: HOME when it is set and not empty, otherwise the
// one the password database names for this user; an error when neither
// gives one, rather than a path relative to the working folder.
Result<std::string> homeFolder();

// TMPDIR when set and not empty, otherwise "/tmp".
std::string tempFolder();

// The user's own XDG_RUNTIME_DIR when set and not empty, otherwise
// tempFolder(), which other users may share.
std::string runtimeFolder();

}  // namespace peekaroo
