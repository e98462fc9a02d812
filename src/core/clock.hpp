// The wall-clock time of a shot: it names the shot's folder and is written
// into shot.md.
#pragma once

#include <chrono>

namespace peekaroo {

using WallTime = std::chrono::system_clock::time_point;

}  // namespace peekaroo
