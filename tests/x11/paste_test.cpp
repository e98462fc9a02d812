// pasteInto on a real X server: the clipboard text typed with XTEST into a
// terminal, read back from what `cat` wrote of its input.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"

namespace x11_testing {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::notifyCall;
using testing_support::readFile;

// An xterm (or a copy of it under another name) whose tty hands every key
// at once to `cat`, which writes it to a file.
class CatTerminal {
public:
    // Returns only once the window is listed and the output file exists, and throws after 20
    // seconds without both, so a test never types into a half-started terminal.
    CatTerminal(Desktop& desktop, const std::string& title, int x, int y,
                const std::string& program = "xterm")
        : desktop_(desktop), title_(title), file_(dir_ / "typed") {
        // Without -icanon the tty would hold the text back until a newline, which the pasted path
        // doesn't have; "min 1 time 0" lets each read return from the first byte on. The shell
        // creates the file only after stty has run, so the file's existence shows that the tty is
        // ready.
        std::string script = "stty -icanon -echo min 1 time 0; exec cat > '" + file_ + "'";
        process_ = std::make_unique<Background>(
            std::vector<std::string>{program, "-T", title, "-geometry",
                                     "40x5+" + std::to_string(x) + "+" + std::to_string(y), "-e",
                                     "sh", "-c", script},
            desktop.env(), dir_.path());
        // The lambda also stores the id in window_, which window() and activate() use later.
        bool ready = eventually(
            [&] { return (window_ = find()) != 0 && testing_support::exists(file_); }, 20s);
        if (!ready) throw std::runtime_error("the terminal did not start: " + readFile(dir_ / "xterm.err"));
    }

    xcb_window_t window() const { return window_; }
    std::string typed() const { return readFile(file_); }
    void close() {
        // window_ keeps the old id, so activate() must not be called after this. The wait lasts
        // until the title has left the window manager's list.
        process_.reset();
        eventually([&] { return find() == 0; }, 20s);
    }
    void activate() {
        desktop_.xdotool({"windowactivate", "--sync", std::to_string(window_)});
    }

private:
    // Needs a window manager that keeps the stacking list on the root. The list runs from bottom
    // to top and the first match wins, so titles must differ between terminals. Returns 0 when
    // none matches.
    xcb_window_t find() {
        std::string stacking =
            desktop_.property(desktop_.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
        // The property is an array of 32-bit ids: 8 bytes make 2 windows. An empty one gives no
        // windows, and the copy is skipped.
        std::vector<xcb_window_t> windows(stacking.size() / 4);
        if (!windows.empty()) std::memcpy(windows.data(), stacking.data(), windows.size() * 4);
        for (xcb_window_t w : windows)
            if (desktop_.property(w, "WM_NAME", XCB_ATOM_STRING) == title_) return w;
        return 0;
    }

    Desktop& desktop_;
    std::string title_;
    // Must stay above file_, whose initial value is a path in this directory, and above process_,
    // so that the process handle is destroyed before the directory object.
    TempDir dir_;
    std::string file_;
    std::unique_ptr<Background> process_;
    xcb_window_t window_ = 0;
};

// Both values go into the JSON unescaped, so neither may hold a quote or a backslash.
std::string settingsWith(const std::string& pasteInto, const std::string& prefix = "peekaroo: ") {
    return R"({"pasteInto": ")" + pasteInto + R"(", "prefix": ")" + prefix + R"("})";
}

// The server's keyboard table as one block of bytes.
std::string keyboardMapping(Desktop& desktop) {
    const xcb_setup_t* setup = xcb_get_setup(desktop.conn());
    // Both ends of the keycode range count, hence the + 1: keycodes 8 to 255 make 248 rows.
    auto mapping = testing_support::own(xcb_get_keyboard_mapping_reply(
        desktop.conn(),
        xcb_get_keyboard_mapping(desktop.conn(), setup->min_keycode,
                                 std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    if (!mapping) return {};
    // The length counts keysyms, not bytes, and each takes 4 bytes.
    return std::string(reinterpret_cast<const char*>(xcb_get_keyboard_mapping_keysyms(mapping.p)),
                       std::size_t(xcb_get_keyboard_mapping_keysyms_length(mapping.p)) * 4);
}

// Looks through all calls recorded so far, and the body must match in full.
bool notified(const Peekaroo& peekaroo, const std::string& body) {
    for (const auto& call : peekaroo.calls("notify-send"))
        if (call == notifyCall("Peekaroo", body)) return true;
    return false;
}

// Empty unless there is exactly one shot, so the expected text then lacks its path and the
// comparison fails.
std::string onlyShotText(const Peekaroo& peekaroo) {
    auto shots = peekaroo.shots();
    return shots.size() == 1 ? shots[0] + "/shot.md" : std::string();
}

// A character the keyboard lacks goes on a borrowed key, which gets its
// empty row back afterwards.
TEST(X11Paste, TypesThePathIntoTheWindowThatHadTheFocus) {
    Desktop desktop({.terminal = false});
    CatTerminal terminal(desktop, "typed into", 100, 100);
    terminal.activate();
    // Taken before the program starts, as the state the keyboard must return to.
    const std::string mapping = keyboardMapping(desktop);
    // The arrow is the character that the keyboard lacks.
    Peekaroo peekaroo(desktop, settingsWith("previous", "→ "));
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();

    peekaroo.startShot();
    peekaroo.drag(600, 500, 800, 700);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    const std::string expected = "→ " + onlyShotText(peekaroo);
    // Polled, since the copy that waitCopied saw doesn't mean the typing is done.
    EXPECT_TRUE(eventually([&] { return terminal.typed() == expected; }, 20s))
        << "typed: " << terminal.typed();
    EXPECT_EQ(peekaroo.clipboard("UTF8_STRING"), expected);
    EXPECT_TRUE(eventually([&] { return keyboardMapping(desktop) == mapping; }, 20s));
}

TEST(X11Paste, AProgramNameRaisesItsWindowAndTypesThere) {
    Desktop desktop;  // with its own xterm, which is not the program named
    TempDir bin;
    const std::string program = bin / "peekterm";
    std::filesystem::copy_file("/usr/bin/xterm", program);
    ::chmod(program.c_str(), 0755);
    CatTerminal named(desktop, "named program", 700, 400, program);
    // Puts the focus on the other terminal, so text typed merely into the focused window would
    // miss the named one.
    desktop.xdotool({"windowactivate", "--sync", std::to_string(desktop.terminal())});

    Peekaroo peekaroo(desktop, settingsWith("peekterm"));
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    peekaroo.startShot();
    peekaroo.drag(200, 200, 400, 300);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    const std::string expected = "peekaroo: " + onlyShotText(peekaroo);
    EXPECT_TRUE(eventually([&] { return named.typed() == expected; }, 20s))
        << "typed: " << named.typed();
    std::string active =
        desktop.property(desktop.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    ASSERT_EQ(active.size(), 4u);
    xcb_window_t activeWindow;
    std::memcpy(&activeWindow, active.data(), 4);
    EXPECT_EQ(activeWindow, named.window());
}

// The window closed while the overlay was up: the focus went to another
// window, which must get nothing. A program with no window: nothing typed.
TEST(X11Paste, NothingIsTypedWhenTheWindowIsGoneOrTheProgramMissing) {
    Desktop desktop({.terminal = false});
    CatTerminal other(desktop, "other", 100, 100);
    CatTerminal first(desktop, "first", 600, 100);
    first.activate();
    Peekaroo peekaroo(desktop, settingsWith("previous"));
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();

    peekaroo.startShot();
    // Closed only after the shot has started, when this window was the one with the focus.
    first.close();
    other.activate();
    peekaroo.drag(600, 500, 800, 700);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    EXPECT_TRUE(eventually([&] {
        return notified(peekaroo,
                        "The window you came from is gone or lost the focus, so nothing was "
                        "typed. Paste the path yourself.");
    }));
    // Read after the notice has come; any earlier, an empty file could just mean that typing had
    // not begun.
    EXPECT_EQ(other.typed(), "");

    // Rewritten while the program runs, so the second shot has to pick up the new setting without
    // a restart.
    testing_support::writeFile(peekaroo.home() + "/.config/Peekaroo/settings.json",
                               settingsWith("nosuchprogram"), 0600);
    peekaroo.startShot();
    peekaroo.drag(600, 500, 800, 700);
    ASSERT_TRUE(peekaroo.waitCopied(2)) << peekaroo.err();
    EXPECT_TRUE(eventually([&] {
        return notified(peekaroo,
                        "No window of nosuchprogram was found, so nothing was typed. Paste the "
                        "path yourself.");
    })) << peekaroo.err();
    EXPECT_EQ(other.typed(), "");
}

// Ctrl and Shift still held from the hotkey when the drag ends would make
// every letter a shortcut.
TEST(X11Paste, ModifiersHeldFromTheHotkeyDoNotReachTheText) {
    Desktop desktop({.terminal = false});
    CatTerminal terminal(desktop, "typed into", 100, 100);
    terminal.activate();
    Peekaroo peekaroo(desktop, settingsWith("previous"));
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();

    // Pressed by hand instead of through startShot, so that the modifiers can stay down.
    desktop.xdotool({"keydown", "ctrl+shift+1"});
    ASSERT_TRUE(desktop.waitOverlay(true));
    // Only the 1 is released. With Ctrl still in effect, the "p" of the prefix would reach cat as
    // the control byte 0x10.
    desktop.xdotool({"keyup", "1"});
    peekaroo.drag(600, 500, 800, 700);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    const std::string expected = "peekaroo: " + onlyShotText(peekaroo);
    EXPECT_TRUE(eventually([&] { return terminal.typed() == expected; }, 20s))
        << "typed: " << terminal.typed();
    // Released only after the text was checked, so the modifiers are held down throughout the
    // typing.
    desktop.xdotool({"keyup", "ctrl+shift"});
}

}  // namespace
}  // namespace x11_testing
