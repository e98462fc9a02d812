// The command line, the choice of front end and the single-instance locks.
#pragma once

#include <string_view>

namespace peekaroo {

// The 606-byte help text, without a final line feed.
extern const std::string_view helpText;

bool onWayland();

// True when the mode may start: the lock is held, or no lock file could be
// opened at all. False when another process holds it.
bool lockSingleInstance(std::string_view name);
void releaseLock();

// The whole program: returns its exit status.
int runEntry(int argc, char** argv);

}  // namespace peekaroo
