// The command line, the choice of front end and the single-instance locks.
#pragma once

#include <string>
#include <string_view>

#include "core/lock.hpp"

namespace peekaroo {

// The help text, without a final line feed, naming the X11 shortcuts as the
// settings give them ("ctrl+shift+1").
std::string helpText(std::string_view hotkey, std::string_view markupHotkey);

bool onWayland();

// The whole program: returns its exit status.
int runEntry(int argc, char** argv);

}  // namespace peekaroo
