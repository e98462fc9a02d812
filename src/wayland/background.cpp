// The serving part of a run in the background. Once the selection is
// offered the process splits, as a clipboard tool does: the child keeps the
// connection and goes on with the shot in a session of its own, while the
// process the user started only waits until the child serves (or ends) and
// then returns the shot's status, without touching the connection again.
#include "wayland/background.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/files.hpp"
#include "core/report.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {
namespace {

// fork copies only the calling thread: a lock another thread held (the
// allocator's, say) would stay held for ever in the child.
bool onlyThread() {
    auto status = readWholeFile("/proc/self/status");
    if (!status) return false;
    constexpr std::string_view field = "\nThreads:";
    std::size_t at = status->find(field);
    if (at == std::string::npos) return false;
    return std::strtol(status->c_str() + at + field.size(), nullptr, 10) == 1;
}

// The parent's whole remaining life: whatever it still holds (the
// connection above all) is left to the process's end, never destroyed,
// since destroying a proxy would send a request on the child's connection.
[[noreturn]] void waitForServer(pid_t child, const UniqueFd& ready) {
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(ready.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) ::_exit(0);
    // The child ended before it served: its status is the run's, and it is
    // collected here rather than left to whoever adopts it.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status)     ? WEXITSTATUS(status)
               : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                     : 1;
    ::_exit(code);
}

}  // namespace

void moveToBackground(WlApp& app) {
    // The writer joins its threads before it returns, and the reading and
    // the feedback start theirs after the split.
    if (!onlyThread()) {
        report("a thread is alive where the run would split off its clipboard, so it serves "
               "the clipboard in the foreground");
#ifndef NDEBUG
        std::abort();
#endif
        return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    UniqueFd ready(ends[0]), served(ends[1]);
    // Buffered output would otherwise be written twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid > 0) {
        served.reset();
        waitForServer(pid, ready);
    }
    ready.reset();
    // A session of its own: the terminal's Ctrl+C and hang-up no longer
    // reach the part that serves the clipboard.
    ::setsid();
    app.served = std::move(served);
}

void announceServing(WlApp& app) {
    if (!app.served) return;
    // Whoever reads the terminal or a pipe from the command sees its end.
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null)
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null.get(), fd);
    const char byte = 1;
    (void)writeAll(app.served.get(), std::string_view(&byte, 1));
    app.served.reset();
}

}  // namespace peekaroo::wayland
