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

TEST(X11ReadText, TerminalTextArrivesInShotMdByWholeFiles) {
    Desktop desktop;
    const auto before = desktop.screenImage();
    desktop.xdotool({"search", "--name", terminalTitle, "windowfocus", "--sync", "type", "--delay",
                     "5", "echo Peekaroo reads the terminal\n"});
    // The terminal has drawn the line once the screen changed and holds still.
    std::vector<std::uint8_t> previous = before;
    ASSERT_TRUE(eventually([&] {
        auto now = desktop.screenImage();
        bool settled = now != before && now == previous;
        previous = std::move(now);
        return settled;
    }, 20s));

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
    EXPECT_TRUE(section.ends_with("\n```\n")) << section;
    EXPECT_NE(section.find("Peekaroo reads the terminal"), std::string::npos) << section;
    EXPECT_FALSE(testing_support::exists(path + ".new"));
}

}  // namespace
}  // namespace x11_testing
