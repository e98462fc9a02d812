// pasteInto on sway nested in Xvfb: the clipboard text typed through the
// virtual keyboard into foot terminals whose `cat` writes what it gets.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sway_desktop.hpp"

namespace sway_testing {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::readFile;

// A floating foot at (x, 100) with the app id `app`, its tty handing every
// key at once to `cat`, which writes it to a file.
class CatFoot {
public:
    CatFoot(SwayDesktop& desktop, const std::string& app, int x)
        : desktop_(desktop), app_(app), file_(dir_ / "typed") {
        // sway and its clients run as nobody.
        ::chmod(dir_.path().c_str(), 0777);
        desktop.swaymsg({"exec", "foot --app-id=" + app +
                                     " --window-size-pixels=500x300 sh -c 'stty -icanon -echo "
                                     "min 1 time 0; exec cat > " +
                                     file_ + "'"});
        bool ready = eventually(
            [&] {
                return testing_support::exists(file_) &&
                       desktop.run({"swaymsg", "-t", "get_tree"}).out.find(app) !=
                           std::string::npos;
            },
            20s);
        if (!ready) throw std::runtime_error(app + " never showed");
        desktop.swaymsg({"[app_id=" + app + "]", "move position", std::to_string(x), "100"});
    }
    void focus() { desktop_.swaymsg({"[app_id=" + app_ + "]", "focus"}); }
    std::string typed() const { return readFile(file_); }

private:
    SwayDesktop& desktop_;
    std::string app_;
    TempDir dir_;
    std::string file_;
};

std::string settingsWith(const std::string& pasteInto) {
    return R"({"pasteInto": ")" + pasteInto + R"(", "readText": false})";
}

std::string onlyShotText(const Peekaroo& run) {
    auto shots = run.shots();
    return shots.size() == 1 ? shots[0] + "/shot.md" : std::string();
}

// Ctrl held on another keyboard of the seat does not reach the text.
TEST(WaylandPaste, TypesThePathIntoTheWindowThatHadTheFocus) {
    SwayDesktop desktop;
    desktop.swaymsg({"for_window", "[app_id=peek-]", "floating enable"});
    CatFoot terminal(desktop, "peek-cat", 100);
    terminal.focus();
    Peekaroo run(desktop, settingsWith("previous"));
    run.extraEnv = {{"SWAYSOCK", desktop.swaySocket()}};
    run.start({{100, 900}});
    desktop.input({"keydown 29", "sync"});
    run.drag(1000, 500, 1300, 800);
    ASSERT_TRUE(run.waitCopied(1)) << run.diagnostics();
    const std::string expected = "peekaroo: " + onlyShotText(run);
    EXPECT_TRUE(eventually([&] { return terminal.typed() == expected; }, 20s))
        << "typed: " << terminal.typed() << "\n" << run.diagnostics();
    EXPECT_EQ(run.wait(20), 0);
    desktop.input({"keyup 29", "sync"});
    EXPECT_EQ(desktop.paste("text/plain"), expected);
}

TEST(WaylandPaste, AProgramNameFocusesItsWindowAndTypesThere) {
    SwayDesktop desktop;
    desktop.swaymsg({"for_window", "[app_id=peek-]", "floating enable"});
    CatFoot named(desktop, "peek-named", 100);
    CatFoot other(desktop, "peek-other", 700);
    other.focus();
    Peekaroo run(desktop, settingsWith("peek-named"));
    run.extraEnv = {{"SWAYSOCK", desktop.swaySocket()}};
    run.start({{100, 900}});
    run.drag(1000, 500, 1300, 800);
    ASSERT_TRUE(run.waitCopied(1)) << run.diagnostics();
    const std::string expected = "peekaroo: " + onlyShotText(run);
    EXPECT_TRUE(eventually([&] { return named.typed() == expected; }, 20s))
        << "typed: " << named.typed() << "\n" << run.diagnostics();
    EXPECT_EQ(other.typed(), "");
    EXPECT_EQ(run.wait(20), 0);
}

// Without the compositor's IPC nothing says which window has the focus:
// nothing is typed, and the user is told once.
TEST(WaylandPaste, WithoutTheIpcNothingIsTyped) {
    SwayDesktop desktop;
    desktop.swaymsg({"for_window", "[app_id=peek-]", "floating enable"});
    CatFoot terminal(desktop, "peek-cat", 100);
    terminal.focus();
    Peekaroo run(desktop, settingsWith("previous"));
    run.start({{100, 900}});
    run.drag(1000, 500, 1300, 800);
    ASSERT_TRUE(run.waitCopied(1)) << run.diagnostics();
    EXPECT_EQ(run.wait(20), 0);
    std::vector<std::vector<std::string>> told;
    for (const auto& call : run.calls("notify-send"))
        if (call.back() != "Copied. Paste it into the chat.") told.push_back(call);
    EXPECT_EQ(told, (std::vector<std::vector<std::string>>{testing_support::notifyCall(
                        "Peekaroo",
                        "This desktop does not let Peekaroo type, so paste the path yourself.")}));
    EXPECT_EQ(terminal.typed(), "");
}

}  // namespace
}  // namespace sway_testing
