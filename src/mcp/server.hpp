// The MCP server: the lifecycle, the requests it answers, the tool calls
// that run beside the reading of further messages.
#pragma once

#include <string>
#include <string_view>

#include "mcp/framing.hpp"
#include "mcp/pointer.hpp"

namespace peekaroo::mcp {

// Newest first.
inline constexpr std::string_view protocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// The client's version when this server speaks it, else the newest.
std::string negotiatedVersion(const Json& requested);

Json initializeResult(const Json& params, std::string_view serverVersion);

struct ServerTiming {
    std::chrono::milliseconds progressEvery{5000};
};

// Serves messages from `in` until it ends, then cancels what still runs and
// returns the exit status.
int serve(int in, int out, Pointer& screen, ServerTiming timing = {});

// `peekaroo mcp`, taking its shots through `desktop`.
int runMcp(std::unique_ptr<Pointer> desktop);

}  // namespace peekaroo::mcp
