// The tools an agent sees: their definitions, their arguments checked, and
// their results as MCP content.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "mcp/framing.hpp"
#include "mcp/pointer.hpp"

namespace peekaroo::mcp {

// tools/list's result.
Json toolList();

bool isTool(std::string_view name);

// A tool result that the model reads as the tool having failed.
Json failedResult(std::string_view text);

inline constexpr std::chrono::seconds defaultPointTimeout{300};

// The point tool's arguments, or the sentence that tells the model what to
// send instead.
Result<PointRequest> pointArguments(const Json& arguments, std::string clientName);

Json pointResult(const Result<PointOutcome>& outcome, CancelToken::Why cancelled,
                 const PointRequest& request);

// recent_shots, read from the folder setting's folder.
Json recentShotsResult(const Json& arguments);
Json recentShotsResult(const Json& arguments, const std::string& folder);

}  // namespace peekaroo::mcp
