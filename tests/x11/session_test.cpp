// The life of the resident program: start-up failures, a refused shortcut, a
// second instance, the end of the server, and many shots in one process.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop.hpp"

namespace x11_testing {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::readFile;
using testing_support::runProgram;

TEST(X11Session, WithoutADisplaySaysSoAndEndsWithStatusOne) {
    TempDir home;
    StandIns standIns{"notify-send"};
    auto result = runProgram({PEEKAROO_BINARY}, {{"DISPLAY", std::nullopt},
                                                 {"WAYLAND_DISPLAY", std::nullopt},
                                                 {"XDG_SESSION_TYPE", std::nullopt},
                                                 {"HOME", home.path()},
                                                 {"XDG_CONFIG_HOME", std::nullopt},
                                                 {"XDG_RUNTIME_DIR", home.path()},
                                                 {"PATH", standIns.bin() + ":/usr/bin:/bin"}});
    EXPECT_EQ(result.status, 1);
    const std::string line =
        "Peekaroo needs an X display (DISPLAY is not set, or the server refused): ";
    EXPECT_EQ(result.err.rfind(line, 0), 0u) << result.err;
    EXPECT_GT(result.err.size(), line.size() + 1);
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
    EXPECT_TRUE(standIns.calls().empty());
}

TEST(X11Session, ASecondInstanceIsRefusedAndTheFirstRunsOn) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    auto second = peekaroo.runAgain();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "Peekaroo is already running.\n");
    EXPECT_TRUE(peekaroo.process().running());
}

TEST(X11Session, AShortcutHeldByAnotherProgramIsReportedAndTheProgramRunsOn) {
    Desktop desktop;
    TempDir logs;
    Background holder({GRAB_HELPER}, desktop.env(), logs.path());
    std::string holderOut =
        logs / (std::filesystem::path(GRAB_HELPER).filename().string() + ".out");
    ASSERT_TRUE(eventually([&] { return readFile(holderOut) == "grabbed\n"; }, 20s));

    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    EXPECT_EQ(peekaroo.err(),
              "Peekaroo: could not take the shortcut ctrl+shift+1: the key is already taken by "
              "another program (X error 10)\n");
    // Started at login, the user sees no terminal: the notification says it.
    EXPECT_EQ(peekaroo.calls("notify-send"),
              std::vector<std::vector<std::string>>{testing_support::notifyCall(
                  "Peekaroo is running",
                  "Could not take the shortcut Ctrl + Shift + 1: the key is already taken by "
                  "another program (X error 10). To choose another, set \"hotkey\" in " +
                      peekaroo.home() + "/.config/Peekaroo/settings.json and start Peekaroo "
                      "again.")});
    EXPECT_TRUE(peekaroo.process().running());
}

TEST(X11Session, EndsWithStatusZeroWhenTheServerGoes) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    desktop.killServer();
    // The sweeper, asleep for 30 seconds, must not hold the process.
    EXPECT_EQ(peekaroo.process().wait(5s), 0) << peekaroo.err();
    EXPECT_EQ(peekaroo.err(),
              "Peekaroo: the connection to the X server ended: the X server closed the connection "
              "or could no longer be reached\n");
}

TEST(X11Session, AScreenWithAColourMapIsNamedOnceAndNoShotClaimsSuccess) {
    Desktop desktop({.screen = "640x480x8", .windowManager = false, .terminal = false});
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    EXPECT_EQ(peekaroo.err(),
              "Peekaroo: shots cannot be taken on this screen: the screen uses a colour map "
              "(visual class 3), not true colour\n");
    peekaroo.key("ctrl+shift+1");
    ASSERT_TRUE(eventually([&] { return peekaroo.calls("notify-send").size() == 2; }));
    EXPECT_EQ(peekaroo.calls("notify-send").back().back(), "Could not take the picture.");
    EXPECT_FALSE(desktop.overlayShown());
}

// Said at start, and again at every press instead of freezing the screen
// for a drag whose shot could not be kept; mended while the program runs,
// the next press takes the shot.
TEST(X11Session, AShotFolderThatCannotBeMadeIsSaidAtOnceAndNoScreenFreezes) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop);
    testing_support::writeFile(peekaroo.shotFolder(), "a file where the shots go");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    const std::string message =
        "could not make the shot folder: mkdir " + peekaroo.shotFolder() + ": Not a directory";
    const std::vector<std::string> notice = testing_support::notifyCall("Peekaroo", message);
    auto said = [&] {
        auto calls = peekaroo.calls("notify-send");
        return std::count(calls.begin(), calls.end(), notice);
    };
    EXPECT_TRUE(eventually([&] { return said() == 1; })) << peekaroo.err();
    EXPECT_EQ(peekaroo.err(), "Peekaroo: " + message + "\n");

    peekaroo.key("ctrl+shift+1");
    EXPECT_TRUE(eventually([&] { return said() == 2; })) << peekaroo.err();
    EXPECT_EQ(peekaroo.err(), "Peekaroo: " + message + "\nPeekaroo: " + message + "\n");
    EXPECT_FALSE(desktop.overlayShown());

    std::filesystem::remove(peekaroo.shotFolder());
    peekaroo.startShot();
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    EXPECT_EQ(peekaroo.shots().size(), 1u);
}

TEST(X11Session, HoldingTheHotkeyDownTakesOneShot) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();

    desktop.xdotool({"keydown", "ctrl+shift+1"});
    ASSERT_TRUE(desktop.waitOverlay(true));
    // The server repeats a held key every 40 ms from 660 ms on; each repeat
    // once cancelled the shot or started another.
    auto until = std::chrono::steady_clock::now() + 1500ms;
    bool stayed = true;
    while (stayed && std::chrono::steady_clock::now() < until) stayed = desktop.overlayShown();
    desktop.xdotool({"keyup", "ctrl+shift+1"});
    EXPECT_TRUE(stayed) << "the overlay went away while the key was held";
    EXPECT_TRUE(desktop.overlayShown());

    // Pressed again after the release, the hotkey cancels as ever.
    peekaroo.key("ctrl+shift+1");
    EXPECT_TRUE(desktop.waitOverlay(false));
    EXPECT_EQ(peekaroo.calls("notify-send").size(), 1u);  // "running", nothing else
    EXPECT_EQ(peekaroo.err(), "");
}

// Children of `pid` that have ended and were not collected.
int zombieChildren(pid_t pid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string stat = readFile(entry.path().string() + "/stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == pid && state == 'Z')
            ++count;
    }
    return count;
}

int openDescriptors(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

long residentKilobytes(pid_t pid) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

TEST(X11Session, FiftyShotsLeaveNoZombiesDescriptorsOrMemoryBehind) {
    Desktop desktop;
    Peekaroo peekaroo(desktop);
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MB by
    // default, which would hide whether the shots give their memory back.
    peekaroo.extraEnv = {{"ASAN_OPTIONS", "quarantine_size_mb=4"}};
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    pid_t pid = peekaroo.pid();
    int idleDescriptors = openDescriptors(pid);
    long idleResident = residentKilobytes(pid);

    for (int i = 1; i <= 50; ++i) {
        peekaroo.startShot();
        peekaroo.drag(200 + i, 200, 400, 300 + i);
        ASSERT_TRUE(peekaroo.waitCopied(std::size_t(i)))
            << "shot " << i << ": " << peekaroo.err() << "overlay shown " << desktop.overlayShown()
            << ", " << peekaroo.shots().size() << " folders";
    }
    EXPECT_EQ(peekaroo.shots().size(), 50u);
    EXPECT_TRUE(eventually([&] { return zombieChildren(pid) == 0; }, 10s))
        << zombieChildren(pid) << " zombies";
    EXPECT_TRUE(eventually([&] { return openDescriptors(pid) == idleDescriptors; }, 10s))
        << openDescriptors(pid) << " descriptors, " << idleDescriptors << " when idle";
    // A shot at 1920 x 1080 holds about 40 MB while it is written; a single
    // frozen screen kept by mistake would be 8 MB. "Copied" is shown before
    // the last shot has given its memory back, so allow it a moment.
    EXPECT_TRUE(eventually([&] { return residentKilobytes(pid) < idleResident + 8 * 1024; }, 10s))
        << "idle " << idleResident << " kB, after 50 shots " << residentKilobytes(pid) << " kB";
    EXPECT_EQ(peekaroo.err(), "");
}

}  // namespace
}  // namespace x11_testing
