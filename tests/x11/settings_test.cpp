// The settings file as the resident program meets it: a bad value, an edit
// while it runs, and a file far too large to read at every press.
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
using testing_support::notifyCall;

std::string settingsFile(const Peekaroo& peekaroo) {
    return peekaroo.home() + "/.config/Peekaroo/settings.json";
}

// How often `body` was shown in a notification of Peekaroo's.
long shownTimes(const Peekaroo& peekaroo, const std::string& body) {
    auto calls = peekaroo.calls("notify-send");
    return std::count(calls.begin(), calls.end(), notifyCall("Peekaroo", body));
}

// A resident program reads the file several times a shot and the sweeper
// every 30 seconds; each fault is told once, and again only after an edit.
TEST(X11Settings, ABadValueFallsBackAloneAndIsToldOncePerEdit) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop, R"({"readText": false, "prefix": "see: ", "banner": "no"})");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    const std::string path = settingsFile(peekaroo);
    const std::string banner = path + R"(: banner: "no": not true or false; using true)";
    EXPECT_TRUE(eventually([&] { return shownTimes(peekaroo, banner) == 1; })) << peekaroo.err();

    peekaroo.startShot();
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    ASSERT_EQ(peekaroo.shots().size(), 1u);
    // The other values still apply.
    EXPECT_EQ(peekaroo.clipboard("UTF8_STRING"), "see: " + peekaroo.shots()[0] + "/shot.md");
    EXPECT_EQ(shownTimes(peekaroo, banner), 1);
    EXPECT_EQ(peekaroo.err(), "Peekaroo: " + banner + "\n");

    // Pasted into a terminal, the carriage return and line feed would run
    // the line: the prefix is refused, and the edit told at the next shot.
    testing_support::writeFile(path, R"({"readText": false, "prefix": "ls\r\n"})", 0600);
    const std::string prefix = path +
                               R"(: prefix: "ls\r\n": holds the control character U+000D, which )"
                               R"(a terminal acts on when it is pasted; using "peekaroo: ")";
    peekaroo.startShot();
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(peekaroo.waitCopied(2)) << peekaroo.err();
    ASSERT_EQ(peekaroo.shots().size(), 2u);
    EXPECT_EQ(peekaroo.clipboard("UTF8_STRING"), "peekaroo: " + peekaroo.shots()[1] + "/shot.md");
    EXPECT_EQ(shownTimes(peekaroo, prefix), 1);
    EXPECT_EQ(shownTimes(peekaroo, banner), 1);
    EXPECT_EQ(peekaroo.err(), "Peekaroo: " + banner + "\nPeekaroo: " + prefix + "\n");
}

// Every press read a 100 MB file several times over: the overlay took a
// minute to come up and the clipboard two.
TEST(X11Settings, AHugeSettingsFileDoesNotStallTheHotkey) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop,
                      R"({"readText": false, "prefix": ")" + std::string(100 << 20, 'a') + "\"}");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    const std::string told = settingsFile(peekaroo) +
                             ": is larger than 64 KiB, so it is not read; every setting takes "
                             "its default";
    EXPECT_TRUE(eventually([&] { return shownTimes(peekaroo, told) == 1; })) << peekaroo.err();

    auto pressed = std::chrono::steady_clock::now();
    peekaroo.key("ctrl+shift+1");
    ASSERT_TRUE(eventually([&] { return desktop.overlayShown(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 2s);
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(eventually(
        [&] {
            auto shots = peekaroo.shots();
            return shots.size() == 1 &&
                   peekaroo.clipboard("UTF8_STRING") == "peekaroo: " + shots[0] + "/shot.md";
        },
        5s))
        << peekaroo.err();
    EXPECT_EQ(shownTimes(peekaroo, told), 1);
    EXPECT_NE(peekaroo.err().find("Peekaroo: " + told + "\n"), std::string::npos) << peekaroo.err();
}

// Once said nowhere: the program ran on its built-in defaults, and the
// user looked in vain for the file to edit.
TEST(X11Settings, ADefaultFileThatCannotBeWrittenIsToldAndTheProgramRunsOn) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop);
    // A file where the settings' folder goes.
    const std::string folder = peekaroo.home() + "/.config/Peekaroo";
    std::filesystem::remove_all(folder);
    testing_support::writeFile(folder, "");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    const std::string message =
        "could not write the default settings file, so the defaults apply: mkdir " + folder +
        ": Not a directory";
    EXPECT_TRUE(eventually([&] { return shownTimes(peekaroo, message) == 1; })) << peekaroo.err();
    // (The close-up's text may add a line of its own: without the file,
    // readText is on.)
    EXPECT_EQ(peekaroo.err().rfind("Peekaroo: " + message + "\n", 0), 0u) << peekaroo.err();

    peekaroo.startShot();
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    EXPECT_EQ(shownTimes(peekaroo, message), 1);
}

}  // namespace
}  // namespace x11_testing
