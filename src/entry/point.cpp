/*
 * Carries an agent's question as one frame to a process that can show an overlay, and turns the
 * one answer frame into an outcome. On X11 the running program is asked over its socket first, and
 * a child does the work when that connection cannot be made; on Wayland it is always a child. The
 * child enters through servePointerRole, and servePointing there reads the ask, runs the front end
 * and writes the answer. Both ways share the frames, the wait limit and the cancel token.
 */
#include "entry/point.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/helper.hpp"
#include "core/report.hpp"
#include "core/unique_fd.hpp"
#include "deliver/agent.hpp"
#include "entry/entry.hpp"
#include "wayland/wayland.hpp"
#include "x11/x11.hpp"

namespace peekaroo {

namespace {

using namespace std::chrono_literals;

// What the agent hears of an answer.
Result<mcp::PointOutcome> outcomeOf(const AgentAnswer& answer) {
    using Outcome = mcp::PointOutcome;
    switch (answer.what) {
        case AgentAnswer::Kind::declined:
            return Outcome{Outcome::Kind::declined, {}};
        case AgentAnswer::Kind::busy:
            return Outcome{Outcome::Kind::busy, {}};
        case AgentAnswer::Kind::failed:
            return std::unexpected(Error{answer.why});
        case AgentAnswer::Kind::shot:
            break;
    }
    // Only a shot gets past the switch. The answer names just a folder, so the shot is read back
    // from disk, and a folder that cannot be read is an error even though the shot was taken.
    auto shot = mcp::shotIn(answer.folder);
    if (!shot)
        return std::unexpected(withCause("the shot was written but cannot be read", shot.error()));
    return Outcome{Outcome::Kind::shot, std::move(*shot)};
}

// The token ends every wait (the request's time limit included); this
// limit only keeps a lost peer from holding the call forever.
std::chrono::milliseconds longestWait(const mcp::PointRequest& request) {
    // A request limited to 60 s waits 90 s here, so the token's own limit comes first; one without
    // a limit waits a day.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        request.timeout > 0s ? request.timeout + 30s : std::chrono::hours(24));
}

// The resident X11 program's door when it runs and is this user's: its
// overlay is up sooner than a new process's.
std::optional<UniqueFd> knockOnDoor() {
    const std::string path = agentDoorPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path of exactly this size is refused too, as it would leave no room for the closing null,
    // which the zeroed address supplies.
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    path.copy(address.sun_path, path.size());
    UniqueFd door(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!door) return std::nullopt;
    if (::connect(door.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(door.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::getuid())
        return std::nullopt;
    return door;
}

class DesktopPointer final : public mcp::Pointer {
public:
    Result<mcp::PointOutcome> point(const mcp::PointRequest& request,
                                    const mcp::CancelToken& cancel) override {
        const AgentAsk ask{request.question, request.clientName, request.markup};
        if (!onWayland()) {
            // An open door settles it: a failure behind it is returned, not tried again in a
            // child.
            if (auto door = knockOnDoor()) return pointThroughDoor(*door, ask, request, cancel);
        }
        return pointInChild(ask, request, cancel);
    }

private:
    static Result<mcp::PointOutcome> pointThroughDoor(UniqueFd& door, const AgentAsk& ask,
                                                      const mcp::PointRequest& request,
                                                      const mcp::CancelToken& cancel) {
        if (auto sent = sendFrame(door.get(), askFrame(ask), 5s); !sent)
            return std::unexpected(withCause("could not ask the running Peekaroo", sent.error()));
        auto frame = receiveFrame(door.get(), longestWait(request), cancel.fd());
        // Closing the door is how the resident program learns the request
        // is over: it takes its overlay down.
        if (!frame) {
            door = UniqueFd();
            // The token is looked at only once receiving has failed, so an answer that came in
            // just before the cancel still counts.
            if (cancel.cancelled()) return mcp::PointOutcome{mcp::PointOutcome::Kind::cancelled, {}};
            return std::unexpected(
                withCause("the running Peekaroo ended without an answer", frame.error()));
        }
        auto answer = answerOf(*frame);
        if (!answer) return std::unexpected(answer.error());
        return outcomeOf(*answer);
    }

    static Result<mcp::PointOutcome> pointInChild(const AgentAsk& ask,
                                                  const mcp::PointRequest& request,
                                                  const mcp::CancelToken& cancel) {
        auto child = HelperChild::start(pointerRole);
        if (!child) return std::unexpected(withCause("could not start the overlay", child.error()));
        if (auto sent = child->send(askFrame(ask)); !sent)
            return std::unexpected(withCause("could not start the overlay", sent.error()));
        auto frame = child->receive(longestWait(request), cancel.fd());
        if (!frame) {
            end(*child);
            if (cancel.cancelled()) return mcp::PointOutcome{mcp::PointOutcome::Kind::cancelled, {}};
            return std::unexpected(withCause("the overlay ended without an answer", frame.error()));
        }
        auto answer = answerOf(*frame);
        // Stopped before the answer's error is looked at, so the child is ended on both paths.
        child->stop();
        if (!answer) return std::unexpected(answer.error());
        return outcomeOf(*answer);
    }

    // Asked first to end, so that a shot it was writing is taken back whole;
    // killed if it does not.
    static void end(HelperChild& child) {
        ::kill(child.pid(), SIGTERM);
        (void)child.receive(2000ms);
        // The receive above serves only as a wait: what it returns, a late answer included, is
        // dropped.
        child.stop();
    }
};

// The result is the exit status: 1 when the ask cannot be read or the answer cannot be sent. A
// shot that failed still gives 0, since the answer carries the failure.
int servePointing(int fd) {
    auto frame = receiveFrame(fd);
    if (!frame) return 1;
    auto ask = askOf(*frame);
    if (!ask) return 1;
    const AgentAnswer answer = onWayland() ? pointOnWayland(*ask) : pointOnX11(*ask);
    return sendFrame(fd, answerFrame(answer)) ? 0 : 1;
}

}  // namespace

std::unique_ptr<mcp::Pointer> makeDesktopPointer() {
    return std::make_unique<DesktopPointer>();
}

// Ask and answer use the same descriptor, standard input, so it must be open both ways. The status
// is 0 too when enterHelperRole declines.
void servePointerRole(int argc, char** argv) {
    if (argc < 1 || !argv[0] || std::string_view(argv[0]) != pointerRole) return;
    ::_exit(enterHelperRole(argc, argv) ? servePointing(STDIN_FILENO) : 0);
}

}  // namespace peekaroo
