#include "core/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
#include "support.hpp"

namespace {

using namespace testing_support;

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir / name;
    writeFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
}

// Waits until `path` holds a complete report ending with "end\n".
std::string waitForReport(const std::string& path) {
    std::string text;
    eventually([&] {
        text = readFile(path);
        return text.size() >= 4 && text.ends_with("end\n");
    });
    return text;
}

TEST(FindProgram, SearchesThePathForExecutableFiles) {
    TempDir dir;
    std::string first = dir / "first", second = dir / "second";
    mkdir(first.c_str(), 0755);
    mkdir(second.c_str(), 0755);
    writeFile(first + "/tool", "#!/bin/sh\n", 0644);  // not executable
    mkdir((first + "/helper").c_str(), 0755);         // a folder, not a file
    writeFile(second + "/tool", "#!/bin/sh\n", 0755);
    writeFile(second + "/helper", "#!/bin/sh\n", 0755);

    ScopedEnv env{{"PATH", "::" + first + ":" + second + "/:"}};
    EXPECT_EQ(peekaroo::findProgram("tool"), second + "/tool");
    EXPECT_EQ(peekaroo::findProgram("helper"), second + "/helper");
    EXPECT_EQ(peekaroo::findProgram("missing"), std::nullopt);
    EXPECT_EQ(peekaroo::findProgram(""), std::nullopt);

    ScopedEnv noPath{{"PATH", std::nullopt}};
    EXPECT_EQ(peekaroo::findProgram("tool"), std::nullopt);
}

TEST(StartProgram, FeedsStandardInputAndPassesArgumentsAsWords) {
    TempDir dir;
    std::string out = dir / "out";
    std::string script = writeScript(
        dir, "record", "printf '%s|' \"$@\" > \"$1\"; cat >> \"$1\"; echo end >> \"$1\"\n");
    // Larger than a pipe holds, so the text goes in over several writes.
    std::string text(200000, 'x');
    text += "\nlast line $HOME `true` ;\n";

    auto pid = peekaroo::startProgram(script, {out, "two words", "*", "$HOME"}, text);
    ASSERT_TRUE(pid) << pid.error().message;
    std::string report = waitForReport(out);
    std::string expected = out + "|two words|*|$HOME|" + text + "end\n";
    // Compared without printing: the text is too long for a readable message.
    EXPECT_EQ(report.size(), expected.size());
    EXPECT_TRUE(report == expected) << report.substr(0, 200);
}

TEST(StartProgram, ChildThatIgnoresItsInputDoesNotHurtUs) {
    // SIGPIPE is not ignored in this test process: an unguarded write to the
    // closed pipe would kill it.
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    TempDir dir;
    std::string out = dir / "out";
    std::string script = writeScript(dir, "quit", "exec 0<&-; echo end > \"$1\"\n");
    for (int i = 0; i < 5; ++i) {
        auto pid = peekaroo::startProgram(script, {out}, std::string(1 << 20, 'y'));
        ASSERT_TRUE(pid) << pid.error().message;
    }
    EXPECT_EQ(waitForReport(out), "end\n");
    // A child is collected only after its feeding thread met the closed
    // pipe: once all are, every write to them has been tried.
    EXPECT_TRUE(testing_support::childrenCollected());
}

TEST(StartProgram, ChildGetsNullDeviceCleanSignalsAndNoneOfOurDescriptors) {
    TempDir dir;
    std::string out = dir / "out";
    std::string marker = dir / "marker";
    writeFile(marker, "ours");
    peekaroo::UniqueFd ours(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ours);

    // What a parent with SIGPIPE ignored and signals blocked would hand on.
    auto oldPipe = signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);

    // No shell in between: find lists its own descriptors and cp copies its
    // own status, each as it came from the start.
    std::string fds = dir / "fds", status = dir / "status";
    for (bool withInput : {false, true}) {
        SCOPED_TRACE(withInput ? "with input" : "without input");
        std::optional<std::string> input;
        if (withInput) input = "text";
        auto lister = peekaroo::startProgram(
            "/usr/bin/find", {"/proc/self/fd/", "-mindepth", "1", "-fprintf", fds, "%f %l\\n"},
            input);
        auto copier = peekaroo::startProgram("/bin/cp", {"/proc/self/status", status}, input);
        ASSERT_TRUE(lister) << lister.error().message;
        ASSERT_TRUE(copier) << copier.error().message;
        ASSERT_TRUE(eventually([&] {
            return !exists("/proc/" + std::to_string(*lister)) &&
                   !exists("/proc/" + std::to_string(*copier));
        }));

        std::string listing = readFile(fds);
        std::istringstream lines(listing);
        int pipes = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("0 ")) {
                EXPECT_TRUE(withInput ? line.starts_with("0 pipe:") : line == "0 /dev/null")
                    << line;
            }
            if (line.starts_with("1 ") || line.starts_with("2 ")) {
                EXPECT_EQ(line.substr(2), "/dev/null");
            }
            if (line.find("pipe:") != std::string::npos) ++pipes;
            EXPECT_EQ(line.find(marker), std::string::npos) << line;
        }
        EXPECT_EQ(pipes, withInput ? 1 : 0) << listing;

        std::string state = readFile(status);
        EXPECT_NE(state.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << state;
        auto at = state.find("\nSigIgn:\t");
        ASSERT_NE(at, std::string::npos) << state;
        unsigned long long ignored = std::stoull(state.substr(at + 9, 16), nullptr, 16);
        EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << state;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    signal(SIGPIPE, oldPipe);
}

TEST(StartProgram, ReportsAProgramThatCannotStart) {
    auto pid = peekaroo::startProgram("/nonexistent/program", {});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, "start /nonexistent/program: No such file or directory");
}

// Running or a zombie, the pid is still our child; once reaped it is gone (or
// its pid now belongs to a process that is not ours).
bool stillOurChild(pid_t pid) {
    // The process may vanish while its stat file is read: that reads as
    // empty here, never as an exception.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent == getpid();
}

TEST(StartProgram, ReapsEveryChildWithoutTakingOthersStatuses) {
    // A child of our own, started beside the helpers: its status must still
    // be ours to collect.
    Background own({"/bin/sh", "-c", "sleep 0.3; exit 7"});
    std::vector<pid_t> pids;
    for (int i = 0; i < 50; ++i) {
        auto pid = peekaroo::startProgram("/bin/true", {});
        ASSERT_TRUE(pid) << pid.error().message;
        pids.push_back(*pid);
    }
    EXPECT_TRUE(eventually([&] {
        for (pid_t pid : pids)
            if (stillOurChild(pid)) return false;
        return true;
    }));
    EXPECT_EQ(own.wait(std::chrono::seconds(10)), 7);
}

}  // namespace
