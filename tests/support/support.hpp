// Shared fixtures for the tests: temporary folders, environment overrides,
// running programs with captured output, and logging stand-ins for the
// helper programs Peekaroo starts (notify-send, sound players, ...).
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The notify-send call that a notification with this title and body makes;
// `transient` for one that stays out of the desktop's history.
std::vector<std::string> notifyCall(const std::string& title, const std::string& body,
                                    bool transient = false);

// A fresh folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (value) or unsets (nullopt) variables for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool exists(const std::string& path);
mode_t fileMode(const std::string& path);  // permission bits only

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The programs of the system that the tests start, by the name or path they
// are started with. runProgram and Background refuse any other (so that the
// list stays whole), and a test in tests/scripts checks that `make test`
// installs each from scripts/deps. Add a new one here and its package there.
const std::vector<std::string>& testPrograms();

// Fails at once, with "PROGRAM is not installed", when `program` (a name
// looked up on `searchPath`, or a path) is not there to start, rather than
// leaving a test to time out on a window that never shows; also refuses a
// program of the system missing from testPrograms. Returns its path.
std::string requireProgram(const std::string& program, const std::string& searchPath);

// Runs argv[0] (found on PATH when it has no slash) to its end with the
// current environment plus `env`, feeding `input` to its standard input.
ProcessResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                         const std::string& input = {});

// Starts a program in the background with output to files in `logDir`
// ("<name>.out", "<name>.err") when given, else /dev/null. It is killed when
// the test process ends, however that happens.
class Background {
public:
    Background(const std::vector<std::string>& argv, const EnvChanges& env = {},
               const std::string& logDir = {});
    ~Background();  // SIGTERM, then SIGKILL, then reaped
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the end; nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill(int signal);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A malloc'd reply (xcb's replies and events), freed when it goes.
template <class T>
struct Freed {
    T* p;
    Freed(T* q) : p(q) {}
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

template <class T>
Freed<T> own(T* p) {
    return {p};
}

// A program that went on in the background (its own session, its parent
// gone): the live process running `exe` whose environment holds `entry`
// ("HOME=/tmp/x"), if there is one.
std::optional<pid_t> findProcess(const std::string& exe, const std::string& entry);
// Gone, or ended and waiting for whoever adopted it to collect it.
bool ended(pid_t pid);

// Waits until every child this process started has ended and been
// collected. The program under test starts its helpers before its call
// returns, and a stand-in logs its call before it ends: once none is left,
// nothing unwanted can still show up in the log.
bool childrenCollected(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls `condition` every 10 ms until it holds or `timeout` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A folder of small shell scripts named like real programs; each appends one
// record to a shared log: its name and arguments, each ended by a NUL, then
// a line feed. Put bin() first on PATH.
// The shot folders under `root`, sorted by name (and so by time).
std::vector<std::string> shotFolders(const std::string& root);

// Every name in a folder, hidden ones too, sorted; none when it cannot be
// read.
std::vector<std::string> folderEntries(const std::string& folder);

class StandIns {
public:
    explicit StandIns(std::initializer_list<std::string> names);
    const std::string& bin() const { return bin_; }
    const std::string& log() const { return log_; }
    void add(const std::string& name);
    // One entry per call: {name, arg1, arg2, ...}, in the order they ran.
    std::vector<std::vector<std::string>> calls() const;
    // Only the calls of one stand-in, e.g. calls("notify-send").
    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    // Waits until at least `count` calls were logged.
    bool waitForCalls(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    TempDir dir_;
    std::string bin_;
    std::string log_;
};

}  // namespace testing_support

#include <thread>

template <class F>
bool testing_support::eventually(F condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
