// Lines for the user on standard error. Each goes out in one write, so it
// never mixes with what a helper program or another thread writes there, and
// nothing waits in a buffer when the process ends.
#pragma once

#include <string_view>

namespace peekaroo {

// `line` and a line feed, as they are.
void writeErrorLine(std::string_view line);

// "Peekaroo: " and `message` as one line: the form of the program's own
// complaints.
void report(std::string_view message);

}  // namespace peekaroo
