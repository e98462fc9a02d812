// A stand-in for the screen, for the tests: each request plays the next line
// of a script file, the last line again once the script runs out.
//
//   shot FOLDER [MS]   after MS milliseconds, FOLDER's shot as if just written
//   decline [MS]       the person pressed Escape
//   wait               the overlay stays until the request is cancelled
//   busy               another request is on screen
//   fail MESSAGE       the front end failed
//
// Every request and its end are told on standard error, so that a test can
// see what the screen was asked and that the overlay went away.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/report.hpp"
#include "mcp/pointer.hpp"

namespace peekaroo::mcp {

namespace {

std::vector<std::string> scriptLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

const char* reasonName(CancelToken::Why reason) {
    switch (reason) {
        case CancelToken::Why::client:
            return "client";
        case CancelToken::Why::timeout:
            return "timeout";
        case CancelToken::Why::gone:
            return "gone";
        case CancelToken::Why::none:
            break;
    }
    return "none";
}

class ScriptedPointer final : public Pointer {
public:
    explicit ScriptedPointer(std::string path) : path_(std::move(path)) {}

    Result<PointOutcome> point(const PointRequest& request, const CancelToken& cancel) override {
        auto text = readWholeFile(path_);
        if (!text) return std::unexpected(text.error());
        std::vector<std::string> lines = scriptLines(*text);
        if (lines.empty()) return fail("the test pointer's script is empty");
        std::size_t turn = turns_.fetch_add(1);
        std::istringstream line(lines[std::min(turn, lines.size() - 1)]);
        std::string verb;
        line >> verb;
        writeErrorLine("test pointer: asked question=" + request.question + " client=" +
                       request.clientName + " markup=" + (request.markup ? "yes" : "no") +
                       " timeout=" + std::to_string(request.timeout.count()));

        auto cancelled = [&]() -> Result<PointOutcome> {
            writeErrorLine(std::string("test pointer: overlay gone, ") +
                           reasonName(cancel.reason()));
            return PointOutcome{PointOutcome::Kind::cancelled, {}};
        };
        auto pause = [&](long ms) {
            return ms > 0 && cancel.waitFor(std::chrono::milliseconds(ms));
        };

        if (verb == "shot") {
            std::string folder;
            long ms = 0;
            line >> folder >> ms;
            if (pause(ms) || cancel.cancelled()) return cancelled();
            auto shot = shotIn(folder);
            if (!shot) return std::unexpected(shot.error());
            writeErrorLine("test pointer: shot " + folder);
            return PointOutcome{PointOutcome::Kind::shot, std::move(*shot)};
        }
        if (verb == "decline") {
            long ms = 0;
            line >> ms;
            if (pause(ms) || cancel.cancelled()) return cancelled();
            writeErrorLine("test pointer: declined");
            return PointOutcome{PointOutcome::Kind::declined, {}};
        }
        if (verb == "wait") {
            while (!cancel.waitFor(std::chrono::seconds(60))) {
            }
            return cancelled();
        }
        if (verb == "busy") return PointOutcome{PointOutcome::Kind::busy, {}};
        if (verb == "fail") {
            std::string message;
            std::getline(line >> std::ws, message);
            return fail(message);
        }
        return fail("the test pointer's script has an unknown line: " + verb);
    }

private:
    std::string path_;
    std::atomic<std::size_t> turns_{0};
};

}  // namespace

std::unique_ptr<Pointer> makeScriptedPointer(std::string script) {
    return std::make_unique<ScriptedPointer>(std::move(script));
}

}  // namespace peekaroo::mcp
