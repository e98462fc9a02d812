/*
 * Serves one agent at a time over a local stream socket, with all state in xs.door. The event loop
 * waits on the listener and client descriptors; a knock is read, checked and turned into a shot,
 * and the connection is kept until that shot ends. It then leaves by one of two ways: an answer
 * once xs.shot is empty, or a cancelled shot when the peer hangs up. Both finish in closeAgent,
 * which makes room for the next agent.
 */
#include "x11/door.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/helper.hpp"
#include "core/report.hpp"
#include "core/unique_fd.hpp"
#include "deliver/agent.hpp"
#include "ocr/ocr.hpp"
#include "settings/settings.hpp"
#include "x11/markup.hpp"
#include "x11/overlay.hpp"

namespace peekaroo::x11 {

using namespace std::chrono_literals;

struct AgentDoor {
    std::string path;
    UniqueFd listener;
    UniqueFd client;  // the agent whose shot is on the screen
    // xs.agent points into this while a shot runs, so it must not be emplaced again or reset
    // before that pointer is cleared.
    std::optional<AgentShot> shot;
    AgentDoor() = default;
    AgentDoor(const AgentDoor&) = delete;
    AgentDoor& operator=(const AgentDoor&) = delete;
    ~AgentDoor() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

namespace {

bool sameUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::getuid();
}

void answer(int fd, const AgentAnswer& answer) {
    if (auto sent = sendFrame(fd, answerFrame(answer), 2s); !sent)
        report("could not answer the agent: " + sent.error().message);
}

void closeAgent(X11State& xs) {
    xs.agent = nullptr;
    xs.door->shot.reset();
    xs.door->client = UniqueFd();
}

}  // namespace

// xs.agent keeps the address of `agent`, also when this returns false: the caller keeps the object
// alive and clears the pointer when done.
bool beginAgentShot(X11State& xs, AgentShot& agent) {
    xs.agent = &agent;
    // Read once: the shot goes by the values of the moment it was asked for.
    Settings current = loadSettings();
    if (agent.ask.markup)
        beginMarkup(xs, std::move(current));
    else
        beginShot(xs, std::move(current));
    if (!xs.shot) return false;
    if (!agent.ask.markup) showAskedHint(xs, agent.ask);
    return true;
}

Result<void> openDoor(X11State& xs) {
    auto door = std::make_shared<AgentDoor>();
    const std::string path = agentDoorPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address must keep one byte for the terminator: with a sun_path of 108 bytes, a
    // path of 107 fits and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) return fail("its path is too long: " + path);
    path.copy(address.sun_path, path.size());
    door->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!door->listener) return std::unexpected(systemError("socket"));
    // Only a socket is taken away: a file of the user's own at that name
    // stays, and the door stays shut.
    struct stat existing{};
    // lstat judges a symbolic link itself, so a link to a socket is refused too.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return fail(path + " is not Peekaroo's socket");
        ::unlink(path.c_str());
    }
    if (::bind(door->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(systemError("bind " + path));
    // Set only once bind has made the socket: the destructor unlinks this path, so a later failure
    // here removes our socket, and an earlier one removes nothing.
    door->path = path;
    // The runtime folder is the user's alone; the socket is too, and each
    // peer's credentials are checked besides.
    if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(systemError("chmod " + path));
    if (::listen(door->listener.get(), 4) != 0) return std::unexpected(systemError("listen"));
    xs.door = std::move(door);
    return {};
}

int doorListener(const X11State& xs) {
    return xs.door ? xs.door->listener.get() : -1;
}

int doorClient(const X11State& xs) {
    return xs.door && xs.door->client ? xs.door->client.get() : -1;
}

void doorKnocked(X11State& xs) {
    if (!xs.door) return;
    UniqueFd client(::accept4(xs.door->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client || !sameUser(client.get())) return;
    auto frame = receiveFrame(client.get(), 2s, -1, longestAskFrame);
    if (!frame) return;
    auto ask = askOf(*frame);
    if (!ask) return;
    // The client can outlast xs.shot until its answer is sent, so both are checked.
    if (xs.shot || xs.door->client) {
        answer(client.get(), {AgentAnswer::Kind::busy, {}, {}});
        return;
    }
    if (!beginAgentShot(xs, xs.door->shot.emplace(AgentShot{*ask, {}}))) {
        // Sent before closeAgent, which destroys the answer along with the shot.
        answer(client.get(), xs.door->shot->answer);
        closeAgent(xs);
        return;
    }
    xs.door->client = std::move(client);
}

void doorClientStirred(X11State& xs) {
    if (!xs.door || !xs.door->client) return;
    char byte;
    const ssize_t got = ::recv(xs.door->client.get(), &byte, 1, MSG_DONTWAIT);
    // A stray byte is dropped and an empty wake-up ignored; 0, the peer's end of stream, goes on
    // to cancel.
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) return;
    if (xs.shot) cancelShot(xs);
    closeAgent(xs);
}

void answerAgentWhenDone(X11State& xs) {
    if (!xs.door || !xs.door->client || !xs.door->shot || xs.shot) return;
    // The answer carries the text read from the selection.
    if (xs.door->shot->answer.what == AgentAnswer::Kind::shot) finishReading();
    answer(xs.door->client.get(), xs.door->shot->answer);
    closeAgent(xs);
}

}  // namespace peekaroo::x11
