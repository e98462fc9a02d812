// Stand-ins that log each call in one write. Players and notify-send start
// together, and two records written piecewise at the same moment would
// interleave in the shared log; StandIns::calls() reads these just the same.
#pragma once

#include <string>

#include "support.hpp"

namespace feedback_testing {

inline void addStandIn(const testing_support::StandIns& standIns, const std::string& name) {
    testing_support::writeFile(standIns.bin() + "/" + name,
                               "#!/bin/sh\n"
                               "format='%s\\0'\n"
                               "for arg in \"$@\"; do format=\"$format%s\\0\"; done\n"
                               "printf \"$format\\n\" '" +
                                   name + "' \"$@\" >> '" + standIns.log() + "'\n",
                               0755);
}

}  // namespace feedback_testing
