#include "entry/point.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/helper.hpp"
#include "core/report.hpp"
#include "deliver/agent.hpp"
#include "entry/entry.hpp"
#include "wayland/wayland.hpp"
#include "x11/x11.hpp"

namespace peekaroo {

namespace {

using namespace std::chrono_literals;

std::string askFrame(const mcp::PointRequest& request) {
    FrameWriter out;
    out.text(request.question).text(request.clientName).u32(request.markup ? 1 : 0);
    return out.bytes();
}

std::string answerFrame(const AgentAnswer& answer) {
    FrameWriter out;
    out.u32(std::uint32_t(answer.what)).text(answer.folder).text(answer.why);
    return out.bytes();
}

Result<AgentAnswer> answerOf(const std::string& frame) {
    FrameReader in(frame);
    const std::uint32_t kind = in.u32();
    AgentAnswer answer;
    answer.folder = in.text();
    answer.why = in.text();
    if (!in.ok() || kind > std::uint32_t(AgentAnswer::Kind::failed))
        return fail("the pointing child sent an answer that makes no sense");
    answer.what = AgentAnswer::Kind(kind);
    return answer;
}

class DesktopPointer final : public mcp::Pointer {
public:
    Result<mcp::PointOutcome> point(const mcp::PointRequest& request,
                                    const mcp::CancelToken& cancel) override {
        using Outcome = mcp::PointOutcome;
        auto child = HelperChild::start(pointerRole);
        if (!child) return std::unexpected(withCause("could not start the overlay", child.error()));
        if (auto sent = child->send(askFrame(request)); !sent)
            return std::unexpected(withCause("could not start the overlay", sent.error()));
        // The token ends every wait (the request's time limit included);
        // this limit only keeps a lost child from holding the call forever.
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
            request.timeout > 0s ? request.timeout + 30s : std::chrono::hours(24));
        auto frame = child->receive(limit, cancel.fd());
        if (!frame) {
            end(*child);
            if (cancel.cancelled()) return Outcome{Outcome::Kind::cancelled, {}};
            return std::unexpected(withCause("the overlay ended without an answer", frame.error()));
        }
        auto answer = answerOf(*frame);
        child->stop();
        if (!answer) return std::unexpected(answer.error());
        switch (answer->what) {
            case AgentAnswer::Kind::declined:
                return Outcome{Outcome::Kind::declined, {}};
            case AgentAnswer::Kind::busy:
                return Outcome{Outcome::Kind::busy, {}};
            case AgentAnswer::Kind::failed:
                return std::unexpected(Error{answer->why});
            case AgentAnswer::Kind::shot:
                break;
        }
        auto shot = mcp::shotIn(answer->folder);
        if (!shot) return std::unexpected(withCause("the shot was written but cannot be read",
                                                    shot.error()));
        return Outcome{Outcome::Kind::shot, std::move(*shot)};
    }

private:
    // Asked first to end, so that a shot it was writing is taken back whole;
    // killed if it does not.
    static void end(HelperChild& child) {
        ::kill(child.pid(), SIGTERM);
        (void)child.receive(2000ms);
        child.stop();
    }
};

int servePointing(int fd) {
    auto frame = receiveFrame(fd);
    if (!frame) return 1;
    FrameReader in(*frame);
    AgentAsk ask;
    ask.question = in.text();
    ask.clientName = in.text();
    ask.markup = in.u32() != 0;
    if (!in.ok()) return 1;
    const AgentAnswer answer = onWayland() ? pointOnWayland(ask) : pointOnX11(ask);
    return sendFrame(fd, answerFrame(answer)) ? 0 : 1;
}

}  // namespace

std::unique_ptr<mcp::Pointer> makeDesktopPointer() {
    return std::make_unique<DesktopPointer>();
}

void servePointerRole(int argc, char** argv) {
    if (argc < 1 || !argv[0] || std::string_view(argv[0]) != pointerRole) return;
    ::_exit(enterHelperRole(argc, argv) ? servePointing(STDIN_FILENO) : 0);
}

}  // namespace peekaroo
