// The text of the close-up read from a real terminal and added to shot.md
// after the path is on the clipboard, by a whole-file replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "desktop.hpp"

namespace x11_testing {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::readFile;

// Types `command` into the terminal and waits until it has drawn what
// follows: the screen changed and holds still.
::testing::AssertionResult runInTerminal(Desktop& desktop, const std::string& command) {
    const auto before = desktop.screenImage();
    desktop.xdotool({"search", "--name", terminalTitle, "windowfocus", "--sync", "type", "--delay",
                     "5", command + "\n"});
    std::vector<std::uint8_t> previous = before;
    if (eventually([&] {
            auto now = desktop.screenImage();
            bool settled = now != before && now == previous;
            previous = std::move(now);
            return settled;
        }, 20s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the terminal never settled after " << command;
}

// A line of code with the marks an agent reading code depends on.
const std::string codeLine = R"(std::size_t n = compute_sum(data.values[i], "a;b", {x});)";

TEST(X11ReadText, TerminalTextArrivesInShotMdByWholeFiles) {
    Desktop desktop;
    // The command as typed holds the line in single quotes; what it prints
    // is the line alone.
    ASSERT_TRUE(runInTerminal(desktop, "echo '" + codeLine + "'"));

    Peekaroo peekaroo(desktop, "{}");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    peekaroo.startShot();
    peekaroo.drag(100, 100, 600, 200);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string path = shots[0] + "/shot.md";
    const std::string first = readFile(path);

    // A reader polling shot.md meanwhile sees the first file or the last.
    // The reading runs at the lowest priority, slow on a busy machine.
    std::set<std::string> seen;
    std::atomic<bool> stop = false;
    std::thread poller([&] {
        while (!stop) seen.insert(readFile(path));
    });
    bool arrived = eventually([&] { return readFile(path) != first; }, 90s);
    stop = true;
    poller.join();
    ASSERT_TRUE(arrived) << "no text came: " << peekaroo.err();
    const std::string last = readFile(path);
    for (const auto& content : seen) EXPECT_TRUE(content == first || content == last) << content;

    ASSERT_TRUE(last.starts_with(first)) << last;  // the text follows the Region line, the end
    const std::string section = last.substr(first.size());
    EXPECT_TRUE(section.starts_with("\nText in the close-up:\n```\n")) << section;
    EXPECT_TRUE(section.ends_with(
        "\n```\nRead by machine, so it may be wrong: the pictures hold the truth.\n"))
        << section;
    // The line printed and the command as typed: the underscore, the
    // brackets, parentheses and braces and both kinds of quote as shown.
    // (xterm's small fixed font still loses ".", ";" and ":" at times.)
    for (std::string_view part : {"echo '", " n = compute_sum(data", "values[i], \"a", "\", {x})"})
        EXPECT_NE(section.find(part), std::string::npos) << part << "\n" << section;
    EXPECT_FALSE(testing_support::exists(path + ".new"));
}

// A marked-up shot reads each spot on its own: the text of a spot goes at
// the end of its section, a spot without text gets none, and the rest of
// shot.md stays as it was written.
TEST(X11ReadText, EachSpotOfAMarkedUpShotGetsItsOwnText) {
    Desktop desktop;
    // The first line at the terminal's top, the second a dozen lines below,
    // where nothing shows until the command has run.
    ASSERT_TRUE(runInTerminal(
        desktop, "clear; printf 'Alpha reads here\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\nOmega reads there\\n'"));
    ASSERT_TRUE(eventually([&] {
        const auto image = desktop.screenImage();
        for (int y = 265; y < 325; ++y)
            for (int x = 105; x < 495; ++x) {
                const std::uint8_t* p = image.data() + (std::size_t(y) * 1920 + std::size_t(x)) * 4;
                if (p[0] < 80 && p[1] < 80 && p[2] < 80) return true;
            }
        return false;
    }, 20s)) << "the second line never showed";
    ASSERT_TRUE(runInTerminal(desktop, ""));
    Peekaroo peekaroo(desktop, "{}");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    desktop.xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(desktop.waitOverlay(true));
    const struct {
        int x0, y0, x1, y1;
        std::string note;
    } spots[] = {{100, 100, 500, 160, "top"}, {100, 260, 500, 330, ""}, {800, 600, 1000, 700, "bare"}};
    for (const auto& spot : spots) {
        peekaroo.drag(spot.x0, spot.y0, spot.x1, spot.y1);
        if (!spot.note.empty()) desktop.xdotool({"type", "--delay", "15", spot.note});
        desktop.xdotool({"key", "Return"});
    }
    desktop.xdotool({"key", "Return"});
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string path = shots[0] + "/shot.md";
    const std::string first = readFile(path);
    ASSERT_TRUE(eventually([&] { return readFile(path) != first; }, 90s))
        << "no text came: " << peekaroo.err();
    const std::string last = readFile(path);

    // Each section from its heading to the next.
    auto section = [&](int n) {
        std::size_t at = last.find("\n## Spot " + std::to_string(n) + "\n");
        if (at == std::string::npos) return std::string();
        std::size_t end = last.find("\n## Spot ", at + 1);
        return last.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    const struct {
        int spot;
        std::string reads, not_;
    } want[] = {{1, "Alpha reads here", "Omega"}, {2, "Omega reads there", "Alpha"}};
    for (const auto& w : want) {
        const std::string s = section(w.spot);
        const std::string heading = "\nText in spot " + std::to_string(w.spot) + ":\n```\n";
        EXPECT_NE(s.find(heading), std::string::npos) << s;
        EXPECT_NE(s.find(w.reads), std::string::npos) << s;
        EXPECT_EQ(s.find(w.not_), std::string::npos) << s;
        EXPECT_TRUE(s.ends_with(
            "\n```\nRead by machine, so it may be wrong: the pictures hold the truth.\n"))
            << s;
    }
    EXPECT_NE(section(1).find("> top\n\nText in spot 1:"), std::string::npos) << section(1);
    EXPECT_EQ(section(3).find("Text in"), std::string::npos) << section(3);

    // Without the texts the file is the one first written.
    std::string without = last;
    for (int n : {2, 1}) {
        std::size_t at = without.find("\nText in spot " + std::to_string(n) + ":\n");
        ASSERT_NE(at, std::string::npos);
        std::size_t fence = without.find("\n```\n", at + 20);
        ASSERT_NE(fence, std::string::npos);
        std::size_t end = without.find('\n', fence + 5);  // the note after the text
        ASSERT_NE(end, std::string::npos);
        without.erase(at, end + 1 - at);
    }
    EXPECT_EQ(without, first);
}

}  // namespace
}  // namespace x11_testing
