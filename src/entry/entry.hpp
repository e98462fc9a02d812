// The command line, the choice of front end and the single-instance locks.
#pragma once

#include <string_view>

#include "core/lock.hpp"

namespace peekaroo {

// The help text, without a final line feed.
extern const std::string_view helpText;

bool onWayland();

// The whole program: returns its exit status.
int runEntry(int argc, char** argv);

}  // namespace peekaroo
