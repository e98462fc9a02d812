// The one-shot Wayland front end.
#pragma once

#include "deliver/agent.hpp"

namespace peekaroo {

// Takes one shot (a marked-up one with `markup`) and serves its clipboard;
// returns the process's exit status.
int runWayland(bool markup = false);

// Takes one shot for an agent, as the command does, but leaves the
// clipboard as it is and answers with the shot's folder once its text is
// read.
AgentAnswer pointOnWayland(const AgentAsk& ask);

}  // namespace peekaroo
