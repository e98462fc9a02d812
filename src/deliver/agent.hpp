// A shot an agent asked for, as the front ends take it: the same overlay and
// the same files as a shot of the person's own, but the clipboard is left as
// it was and nothing is typed; the answer goes back to the agent instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace peekaroo {

struct AgentAsk {
    std::string question;    // for the hint line
    std::string clientName;  // the agent that asks
    bool markup = false;     // several spots with a note on each
};

struct AgentAnswer {
    enum class Kind {
        declined,  // Escape, the right button, or a click without a drag
        shot,      // `folder` holds the shot, its text read
        busy,      // another shot is on the screen
        failed,    // `why` says why no shot could be taken
    };
    Kind what = Kind::declined;
    std::string folder;
    std::string why;
};

// Where a front end keeps the agent's request while its overlay is up.
struct AgentShot {
    AgentAsk ask;
    AgentAnswer answer;
};

// The request and its answer as frames between `peekaroo mcp` and whoever
// takes the shot (a child of its own, or the resident X11 program).
std::string askFrame(const AgentAsk& ask);
Result<AgentAsk> askOf(std::string_view frame);
std::string answerFrame(const AgentAnswer& answer);
Result<AgentAnswer> answerOf(std::string_view frame);

// The longest request frame: a question, an agent's name, a flag.
inline constexpr std::uint32_t longestAskFrame = 64 * 1024;

// The resident X11 program's socket for agents' requests, in the user's
// runtime folder.
std::string agentDoorPath();

}  // namespace peekaroo
