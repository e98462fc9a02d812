#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // An empty TMPDIR counts as unset. mkdtemp then writes the real name over the X's in
    // `pattern`.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/peekaroo-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make folders read-only on purpose; give permissions back first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // A folder is entered on the step after it is visited, so its permissions are back in
        // time. is_directory follows links, hence the second test: a link's target may lie outside
        // this folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
    for (const auto& [name, value] : changes) {
        const char* old = std::getenv(name.c_str());
        // Copied at once, since setenv may invalidate what getenv returned. No value means the
        // name was not set, which differs from set but empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    // Backwards, so that a name changed twice ends with its first value: with A at x, then 1, then
    // 2, the saved values are x and 1, and x is put back last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

// A file that cannot be opened reads as empty, which ended() and childrenCollected() rely on for
// processes that go away meanwhile. Reading to the end rather than by size also suits /proc, whose
// files report a size of 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The umask may cut the mode given to open, and a file already there keeps its old one; the fchmod
// at the end sets exactly `mode` in both cases.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    // write may take only part of the content, so it goes on from where the last one stopped.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// Looks at the path itself, so a link whose target is gone still exists.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t fileMode(const std::string& path) {
    struct stat st;
    // 0 stands for a path that cannot be looked up. For a link the mode is the link's own.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

namespace {

// environ with the changes applied, as strings that outlive the spawn.
std::vector<std::string> environment(const EnvChanges& env) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // A changed name is dropped here whether or not it has a new value, so one without a value
        // is missing from the result and one with a value appears once.
        bool replaced = false;
        for (const auto& change : env) replaced = replaced || change.first == name;
        if (!replaced) result.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value) result.push_back(name + "=" + *value);
    return result;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// closing null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// As a shell reports it: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The path of argv[0] on the PATH the child will see, once every program
// the command runs is known to be there; before anything is made to start
// it, so that a missing one throws with nothing to clean up.
std::string startable(const std::vector<std::string>& argv, const EnvChanges& env) {
    std::string searchPath;
    for (const auto& s : environment(env))
        if (s.rfind("PATH=", 0) == 0) searchPath = s.substr(5);
    std::string path = requireProgram(argv.at(0), searchPath);
    // setpriv runs the program after its "--" (sway as nobody, or anything
    // Background starts): that one must be there too.
    for (auto at = argv.begin(); fs::path(*at).filename() == "setpriv";) {
        // For {"setpriv", "--pdeathsig", "KILL", "--", "sway"} this lands on "--" and the next
        // line steps to "sway", which is checked; the loop goes round again only if that is
        // setpriv too.
        at = std::find(at, argv.end(), "--");
        if (at == argv.end() || ++at == argv.end()) break;
        requireProgram(*at, searchPath);
    }
    return path;
}

pid_t spawn(const std::string& path, const std::vector<std::string>& argv, const EnvChanges& env,
            posix_spawn_file_actions_t* actions) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envStrings = environment(env);
    auto argp = pointers(args);
    auto envp = pointers(envStrings);
    // Ignored signals and the signal mask pass on to a started program. runProgram ignores SIGPIPE
    // in this process, so without these attributes later children would ignore it as well.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), actions, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not looked at.
    if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

// Names are compared as the tests spell them, which is why both "sh" and "/bin/sh" are listed.
// requireProgram refuses a system program that is not here.
const std::vector<std::string>& testPrograms() {
    static const std::vector<std::string> programs = {
        // Shells and the base system's tools.
        "sh", "/bin/sh", "flock", "/usr/bin/setpriv", "/usr/bin/python3", "apt-cache", "dpkg-query",
        // The manual page as man renders it.
        "man",
        // X servers, the window manager, the terminal and what drives them.
        "Xvfb", "openbox", "xterm", "xdotool", "xclip", "xrandr", "xset", "xsetroot", "setxkbmap",
        // Wayland: the compositors, their clients and the clipboard.
        "sway", "swaymsg", "foot", "grim", "weston", "weston-flower", "wl-copy", "wl-paste",
        // The desktop portal on a private bus.
        "dbus-daemon", "dbus-send", "dbus-monitor", "pipewire", "/usr/libexec/xdg-desktop-portal",
        "/usr/libexec/xdg-desktop-portal-wlr",
        // The MCP tests' real clients (CTest runs them with node; npm installs
        // them from the lock file).
        "node", "npm"};
    return programs;
}

// A name with a slash is taken as a path and `searchPath` is not used; any other is looked for
// folder by folder, the first match winning. An empty entry in the list means the current folder,
// as in a shell.
std::string requireProgram(const std::string& program, const std::string& searchPath) {
    std::string path;
    if (program.find('/') != std::string::npos) {
        if (::access(program.c_str(), X_OK) == 0) path = program;
    } else {
        std::stringstream dirs(searchPath);
        for (std::string dir; path.empty() && std::getline(dirs, dir, ':');) {
            std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) path = candidate;
        }
    }
    if (path.empty()) throw std::runtime_error(program + " is not installed");
    // The system's own programs, not the build's, a test's stand-ins or copies.
    const bool fromSystem =
        path.starts_with("/usr/") || path.starts_with("/bin/") || path.starts_with("/sbin/");
    const auto& known = testPrograms();
    if (fromSystem && std::find(known.begin(), known.end(), program) == known.end())
        throw std::runtime_error(program +
                                 " is started by a test but not named in testPrograms "
                                 "(tests/support/support.cpp), nor its package in scripts/deps");
    return path;
}

// Starts the program, serves its three pipes from one loop and collects its status last. The loop
// ends when both outputs are closed, so a process left behind that still holds one keeps this
// waiting.
ProcessResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env,
                         const std::string& input) {
    const std::string path = startable(argv, env);
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the test's pipe ends out of the child; holding the write end of its own
    // input, it would never see the end of it. The copies that dup2 makes on 0, 1 and 2 stay open.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid = spawn(path, argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // A program may end without reading its input. The write then fails and closes the pipe below
    // instead of killing the test binary. The setting stays for the rest of the process.
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    // With nothing to send, the child sees the end of its input straight away.
    if (input.empty()) {
        ::close(inPipe[1]);
        inPipe[1] = -1;
    }
    ProcessResult result;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || inPipe[1] >= 0) {
        // poll skips a negative descriptor and leaves its revents at 0, so a closed pipe keeps its
        // place in the array.
        pollfd fds[3] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                         {errOpen ? errPipe[0] : -1, POLLIN, 0},
                         {inPipe[1], POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up too: output still in the pipe comes first, and
            // the read that returns 0 closes it.
            if (fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, std::size_t(n));
            } else {
                ::close(fds[i].fd);
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
        if (fds[2].revents) {
            ssize_t n = ::write(inPipe[1], input.data() + written, input.size() - written);
            if (n > 0) written += std::size_t(n);
            if (n <= 0 || written == input.size()) {
                ::close(inPipe[1]);
                inPipe[1] = -1;
            }
        }
    }
    int status = 0;
    // A signal can interrupt the wait; only then is it tried again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = decodeStatus(status);
    return result;
}

// Finds a live process by the file it runs and one whole "NAME=value" of its environment, which
// tells apart several copies of the same program.
std::optional<pid_t> findProcess(const std::string& exe, const std::string& entry) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(exe, ec);
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        // A process that has ended meanwhile, or whose link may not be read, is passed over.
        if (fs::read_symlink(process.path() / "exe", gone) != wanted || gone) continue;
        std::string variables = readFile(process.path().string() + "/environ");
        std::size_t at = 0;
        while (at < variables.size()) {
            std::size_t end = variables.find('\0', at);
            if (end == std::string::npos) end = variables.size();
            // Entries are separated by zero bytes and compared whole, so "A=1" does not match
            // "A=10".
            if (variables.compare(at, end - at, entry) == 0) {
                pid_t pid = pid_t(std::stol(name));
                if (!ended(pid)) return pid;
            }
            at = end + 1;
        }
    }
    return std::nullopt;
}

// The state letter comes after the program's name in brackets, and the name may hold brackets
// itself, so the last one counts: in "12 (a) b) Z 1" it is at 8 and the state at 10. A process
// that is gone has no stat and counts as ended, as does one not yet collected (Z).
bool ended(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

bool childrenCollected(std::chrono::milliseconds timeout) {
    // Each thread's children are listed under its own task; an ended child
    // stays listed until it is collected.
    auto none = [] {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
            std::string children = readFile(task.path() / "children");
            if (children.find_first_not_of(" \n") != std::string::npos) return false;
        }
        // A listing that failed proves nothing, so it does not count as having no children.
        return !ec;
    };
    return eventually(none, timeout);
}

Background::Background(const std::vector<std::string>& argv, const EnvChanges& env,
                       const std::string& logDir) {
    // Servers must not outlive a test binary that crashes or is killed on a
    // time-out; setpriv execs the program, so the pid stays the program's.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    const std::string path = startable(command, env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Named after the program, not setpriv. Appending means that a second start with the same
    // folder adds to the logs.
    std::string name = fs::path(argv.at(0)).filename().string();
    std::string out = logDir.empty() ? "/dev/null" : logDir + "/" + name + ".out";
    std::string err = logDir.empty() ? "/dev/null" : logDir + "/" + name + ".err";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_ = spawn(path, command, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
}

// Asks with SIGTERM first and gives three seconds before SIGKILL. Once the status is known the
// child has been collected and its pid may belong to another process, so no signal is sent.
Background::~Background() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(3));
    }
}

// Also collects the child when it has ended. That works only once, so the status is kept and later
// calls answer from it.
bool Background::running() {
    if (status_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = decodeStatus(status);
        return false;
    }
    return r == 0;
}

// Empty when the child is still running at the time-out; otherwise its exit code, or 128 plus the
// signal.
std::optional<int> Background::wait(std::chrono::milliseconds timeout) {
    eventually([&] { return !running(); }, timeout);
    return status_;
}

void Background::kill(int signal) {
    if (!status_) ::kill(pid_, signal);
}

// The folder and the log's path must be set before add(), which writes both into the script.
StandIns::StandIns(std::initializer_list<std::string> names) {
    bin_ = dir_ / "bin";
    log_ = dir_ / "calls.log";
    fs::create_directory(bin_);
    writeFile(log_, "");
    for (const auto& name : names) add(name);
}

// The script builds a format with one %s and zero byte for each argument, so a call "player a b"
// is logged as player, a and b, each followed by a zero byte, then a newline. `name` and the log's
// path stand in single quotes and must hold none.
void StandIns::add(const std::string& name) {
    // One printf, so one write: programs started together (a player and
    // notify-send) must not interleave their records in the shared log.
    writeFile(bin_ + "/" + name,
              "#!/bin/sh\n"
              "format='%s\\0'\n"
              "for arg in \"$@\"; do format=\"$format%s\\0\"; done\n"
              "printf \"$format\\n\" '" +
                  name + "' \"$@\" >> '" + log_ + "'\n",
              0755);
}

std::vector<std::vector<std::string>> StandIns::calls() const {
    std::vector<std::vector<std::string>> result;
    std::string text = readFile(log_);
    std::size_t start = 0;
    while (start < text.size()) {
        // The length 2 is needed: without it the search text would end at its own zero byte and
        // match everywhere.
        std::size_t end = text.find("\0\n", start, 2);
        if (end == std::string::npos) break;  // a record still being written
        std::vector<std::string> call;
        std::size_t field = start;
        // `end` is the zero byte that closes the last field, hence <=: an empty last argument
        // starts right there and is still recorded.
        while (field <= end) {
            std::size_t stop = text.find('\0', field);
            call.push_back(text.substr(field, stop - field));
            field = stop + 1;
        }
        result.push_back(std::move(call));
        start = end + 2;
    }
    return result;
}

std::vector<std::vector<std::string>> StandIns::calls(const std::string& name) const {
    std::vector<std::vector<std::string>> result;
    for (auto& call : calls())
        if (!call.empty() && call[0] == name) result.push_back(std::move(call));
    return result;
}

// A folder that cannot be read gives an empty list. Sorted, because the system lists entries in no
// fixed order.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> shotFolders(const std::string& root) {
    std::vector<std::string> result;
    std::error_code ec;
    // A hidden one is a shot still being written, under a name of its own.
    for (const auto& entry : std::filesystem::directory_iterator(root, ec))
        if (entry.is_directory() && !entry.path().filename().string().starts_with('.'))
            result.push_back(entry.path().string());
    std::sort(result.begin(), result.end());
    return result;
}

// Counts finished records only, and more than `count` is also enough.
bool StandIns::waitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
    return eventually([&] { return calls().size() >= count; }, timeout);
}

// The result is in the form calls() gives, so the order of the options matters when the two are
// compared; "-e" goes just before the title.
std::vector<std::string> notifyCall(const std::string& title, const std::string& body,
                                    bool transient) {
    std::vector<std::string> call = {"notify-send", "-a", "Peekaroo", "-t", "2500", "-i",
                                     "peekaroo", "-h", "string:desktop-entry:peekaroo"};
    if (transient) call.push_back("-e");
    call.push_back(title);
    call.push_back(body);
    return call;
}

}  // namespace testing_support
