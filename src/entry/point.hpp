// Pointing for an agent: `peekaroo mcp` takes each shot in a child of its
// own executable, which runs the front end of the desktop as the command
// would and answers with the shot's folder. The server stays free of the
// display: a shot that goes wrong ends a child, not the agent's server, and
// cancelling is ending the child, whose overlay the display server then
// takes away.
#pragma once

#include <memory>
#include <string_view>

#include "mcp/pointer.hpp"

namespace peekaroo {

inline constexpr std::string_view pointerRole = "peekaroo-point";

// The pointer that takes the shot on this desktop.
std::unique_ptr<mcp::Pointer> makeDesktopPointer();

// Serves the pointer role when argv[0] names it, then ends the process;
// returns at once otherwise.
void servePointerRole(int argc, char** argv);

}  // namespace peekaroo
