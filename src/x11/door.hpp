// Agents' requests to the resident program: `peekaroo mcp` knocks on a
// socket in the user's runtime folder, and the resident shows its overlay
// for the request as for the hotkey (it is up sooner than a new process's
// would be) and answers with the shot's folder once its text is read.
// Only a peer of this user is heard; the person's clipboard is left as is.
#pragma once

#include "core/error.hpp"
#include "x11/state.hpp"

namespace peekaroo::x11 {

// Freezes the screen for `agent`'s request, as the hotkey does, its
// question on the hint line; false, with the answer set, when no shot
// could begin. Both ways an agent is served (the door, and a process of
// its own without the resident) begin here.
bool beginAgentShot(X11State& xs, AgentShot& agent);

// Opens the door; the program holds its single-instance lock, so a socket
// left at its path is a dead instance's and is replaced.
Result<void> openDoor(X11State& xs);

// The descriptors to wait on: the door, and the agent whose shot is under
// way; -1 for none.
int doorListener(const X11State& xs);
int doorClient(const X11State& xs);

// The door is readable: hears one request, starts its shot or answers
// that the person is busy.
void doorKnocked(X11State& xs);
// The agent's connection stirred: it went away (a cancelled or timed-out
// request, a client that died), and its overlay goes with it.
void doorClientStirred(X11State& xs);
// After each event: the agent's shot has ended, so it is answered.
void answerAgentWhenDone(X11State& xs);

}  // namespace peekaroo::x11
