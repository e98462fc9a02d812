#include "core/helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "core/spawn.hpp"

extern char** environ;

namespace peekaroo {
namespace {

// A frame past this is a broken stream, not a message.
constexpr std::uint32_t largestFrame = 1u << 30;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, never negative.
int leftUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
}

// Waits until `fd` is ready for `events`; false when the time is up, `wake`
// became readable, or poll failed.
Result<void> await(int fd, short events, Clock::time_point deadline, int wake) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        int n = ::poll(fds, wake >= 0 ? 2 : 1, leftUntil(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(systemError("poll"));
        if (wake >= 0 && fds[1].revents) return fail("the helper's work was called off");
        if (fds[0].revents) return {};
        if (Clock::now() >= deadline) return fail("the helper did not answer in time");
    }
}

Result<void> sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto ready = await(fd, POLLOUT, deadline, -1); !ready) return ready;
            continue;
        }
        if (n < 0) return std::unexpected(systemError("the helper went away"));
        bytes.remove_prefix(std::size_t(n));
    }
    return {};
}

Result<void> receiveAll(int fd, char* into, std::size_t size, Clock::time_point deadline,
                        int wake) {
    while (size > 0) {
        if (auto ready = await(fd, POLLIN, deadline, wake); !ready) return ready;
        ssize_t n = ::recv(fd, into, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return std::unexpected(systemError("the helper went away"));
        if (n == 0) return fail("the helper went away");
        into += n;
        size -= std::size_t(n);
    }
    return {};
}

Result<void> sendFramed(int fd, std::string_view frame, Clock::time_point deadline) {
    if (frame.size() > largestFrame) return fail("a message to the helper is too large");
    std::uint32_t length = std::uint32_t(frame.size());
    if (auto sent = sendAll(fd, {reinterpret_cast<const char*>(&length), sizeof length}, deadline);
        !sent)
        return sent;
    return sendAll(fd, frame, deadline);
}

Result<std::string> receiveFramed(int fd, Clock::time_point deadline, int wake,
                                  std::uint32_t largest = largestFrame) {
    std::uint32_t length = 0;
    if (auto got = receiveAll(fd, reinterpret_cast<char*>(&length), sizeof length, deadline, wake);
        !got)
        return std::unexpected(got.error());
    if (length > largest) return fail("the helper sent a broken message");
    std::string frame(length, '\0');
    if (auto got = receiveAll(fd, frame.data(), length, deadline, wake); !got)
        return std::unexpected(got.error());
    return frame;
}

}  // namespace

Result<HelperChild> HelperChild::start(std::string_view role) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::unexpected(systemError("socketpair"));
    UniqueFd ours(ends[0]), theirs(ends[1]);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return std::unexpected(systemError("start the helper", rc));
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Standard error stays the program's: what the libraries say there
    // stays where it went when they ran in the program itself.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    if (int rc = initBareSpawnAttributes(attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(systemError("start the helper", rc));
    }

    std::string name(role), parent = std::to_string(::getpid());
    char* argv[] = {name.data(), parent.data(), nullptr};
    pid_t pid = -1;
    // The running executable itself, even when its file has since been
    // replaced or removed by an upgrade.
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(systemError("start the helper", rc));
    HelperChild child;
    child.pid_ = pid;
    child.socket_ = std::move(ours);
    return child;
}

HelperChild::HelperChild(HelperChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), socket_(std::move(other.socket_)) {}

HelperChild& HelperChild::operator=(HelperChild&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        socket_ = std::move(other.socket_);
    }
    return *this;
}

void HelperChild::stop() {
    socket_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

Result<void> HelperChild::send(std::string_view frame) {
    if (!socket_) return fail("the helper went away");
    // Generous: the child reads as fast as it can, unless it hangs.
    return sendFramed(socket_.get(), frame, Clock::now() + std::chrono::seconds(30));
}

Result<std::string> HelperChild::receive(std::chrono::milliseconds limit, int wake) {
    if (!socket_) return fail("the helper went away");
    return receiveFramed(socket_.get(), Clock::now() + limit, wake);
}

bool enterHelperRole(int argc, char** argv) {
    // Killed when the parent ends, whatever the child is busy with; a
    // parent that ended before this took effect is seen as a new parent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2) return false;
    std::string_view given(argv[1]);
    pid_t parent = 0;
    auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), parent);
    if (error != std::errc() || end != given.data() + given.size() || parent != ::getppid())
        return false;
    ::prctl(PR_SET_NAME, argv[0]);
    // A parent that went away mid-message must not end the child by a
    // signal; the failed write says it as well.
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

Result<void> sendFrame(int fd, std::string_view frame) {
    return sendFramed(fd, frame, Clock::time_point::max());
}

Result<std::string> receiveFrame(int fd) {
    return receiveFramed(fd, Clock::time_point::max(), -1);
}

Result<void> sendFrame(int fd, std::string_view frame, std::chrono::milliseconds limit) {
    return sendFramed(fd, frame, Clock::now() + limit);
}

Result<std::string> receiveFrame(int fd, std::chrono::milliseconds limit, int wake,
                                 std::uint32_t largest) {
    return receiveFramed(fd, Clock::now() + limit, wake, std::min(largest, largestFrame));
}

}  // namespace peekaroo
