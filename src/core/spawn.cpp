#include "core/spawn.hpp"

#include "core/files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/paths.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace peekaroo {
namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Writes all of `text`, stopping early when the reader has gone. SIGPIPE is
// held back on this thread while writing, so a reader that quit cannot end
// the process even where nobody ignores the signal; a SIGPIPE raised by our
// own write is taken off the pending set again before the mask is restored.
void feedAll(int fd, const std::string& text) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pending;
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    bool broken = writeAll(fd, text) == EPIPE;

    if (broken && !alreadyPending) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The exit code, or -1 when the child was killed or could not be waited for.
int reap(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Children whose reaper thread could not be started; each later start tries
// to collect them without blocking.
std::mutex strayMutex;
std::vector<pid_t> strays;

void collectStrays() {
    std::lock_guard lock(strayMutex);
    std::erase_if(strays, [](pid_t pid) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

void addStray(pid_t pid) {
    try {
        std::lock_guard lock(strayMutex);
        strays.push_back(pid);
    } catch (...) {
        // Out of memory: one zombie is the lesser harm than blocking here.
    }
}

struct ChildFeed {
    pid_t pid = -1;
    UniqueFd input;
    std::string text;
    std::optional<std::promise<int>> exited;  // told the exit code, when the caller asked
};

// One small detached thread per child feeds its standard input and waits for
// its end. Waiting for that one pid, rather than any child, leaves the
// statuses of children started elsewhere in the process to their owners.
// The thread starts with every signal blocked so that it never takes a
// signal meant for the program's own threads. The feed stays shared with
// the caller so that it is still at hand when no thread can be made.
bool startReaper(const std::shared_ptr<ChildFeed>& feed) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = false;
    try {
        std::thread([feed] {
            if (feed->input) {
                feedAll(feed->input.get(), feed->text);
                feed->input.reset();
            }
            int code = reap(feed->pid);
            if (feed->exited) feed->exited->set_value(code);
        }).detach();
        started = true;
    } catch (...) {
        // No thread (resources exhausted): the caller feeds and collects.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// Without a thread of our own the text goes in now (a pipe takes far more
// than any short text without blocking) and the child is collected by a
// later start.
void finishWithoutReaper(pid_t pid, UniqueFd& input, const std::string& text) {
    if (input) {
        feedAll(input.get(), text);
        input.reset();
    }
    addStray(pid);
}

}  // namespace

int initBareSpawnAttributes(posix_spawnattr_t& attr) {
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    sigset_t defaults, none;
    sigfillset(&defaults);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return 0;
}

std::optional<std::string> findProgram(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string searchPath = envValue("PATH");
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        std::string_view dir(searchPath.data() + start, end - start);
        if (!dir.empty()) {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (isExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

Result<pid_t> start(const std::string& path, const std::vector<std::string>& args,
                    const std::optional<std::string>& input, std::promise<int>* exited) {
    collectStrays();

    UniqueFd readEnd, writeEnd;
    if (input) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe"));
        readEnd.reset(ends[0]);
        writeEnd.reset(ends[1]);
    }

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return std::unexpected(systemError("start " + path, rc));
    if (readEnd)
        posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Ours are all close-on-exec, but a descriptor leaked to us by whoever
    // started the program must not travel on either.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    if (int rc = initBareSpawnAttributes(attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(systemError("start " + path, rc));
    }

    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(path);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(systemError("start " + path, rc));
    readEnd.reset();

    // A child collected later, as a stray, has no exit code to tell.
    std::shared_ptr<ChildFeed> feed;
    try {
        feed = std::make_shared<ChildFeed>(pid, std::move(writeEnd), input.value_or(std::string()));
        if (exited) feed->exited = std::move(*exited);
    } catch (...) {
        static const std::string nothing;
        finishWithoutReaper(pid, writeEnd, input ? *input : nothing);
        if (exited) exited->set_value(-1);
        return pid;
    }
    if (!startReaper(feed)) {
        finishWithoutReaper(pid, feed->input, feed->text);
        if (feed->exited) feed->exited->set_value(-1);
    }
    return pid;
}

}  // namespace

Result<pid_t> startProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::optional<std::string>& input) {
    return start(path, args, input, nullptr);
}

Result<WatchedProgram> startWatchedProgram(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::optional<std::string>& input) {
    std::promise<int> exited;
    std::future<int> code = exited.get_future();
    auto pid = start(path, args, input, &exited);
    if (!pid) return std::unexpected(pid.error());
    return WatchedProgram{*pid, std::move(code)};
}

}  // namespace peekaroo
