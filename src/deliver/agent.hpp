// A shot an agent asked for, as the front ends take it: the same overlay and
// the same files as a shot of the person's own, but the clipboard is left as
// it was and nothing is typed; the answer goes back to the agent instead.
#pragma once

#include <string>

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

}  // namespace peekaroo
