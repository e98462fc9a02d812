// The resident X11 front end.
#pragma once

#include "deliver/agent.hpp"

namespace peekaroo {

// Serves the hotkey and the clipboard until the X connection ends; returns
// the process's exit status (1 when no connection could be made).
int runX11();

// Takes one shot for an agent on its own connection, with the overlay and
// the person's drag as for the hotkey, beside a resident program or without
// one; the clipboard is left as it is.
AgentAnswer pointOnX11(const AgentAsk& ask);

}  // namespace peekaroo
