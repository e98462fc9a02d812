// The bounds of one reading, which the program's side and the reading
// child's must agree on.
#pragma once

#include <chrono>

namespace peekaroo {

// CPU time, not wall time: at the lowest priority on a busy machine a few
// seconds of the clock may give the reading next to none. The clock's own
// limit only keeps a starved reading from lingering.
inline constexpr auto readingBudget = std::chrono::seconds(5);
inline constexpr auto readingClockLimit = std::chrono::seconds(60);
// Past this many pixels only the top of the selection is read.
inline constexpr long largestRead = 2'000'000;

}  // namespace peekaroo
