// Marked-up shots taken with the real program on a virtual desktop: spots
// dragged and notes typed through xdotool in two layouts, the pictures
// checked pixel by pixel against the frozen screen, editing, cancelling.
#include <signal.h>
#include <spng.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "marked_pictures.hpp"

namespace x11_testing {
namespace {

using testing_support::readFile;

using testing_support::Box;
using testing_support::closeUpArea;

struct Png {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    testing_support::Colour at(int x, int y) const {
        const std::uint8_t* p = rgb.data() + (std::size_t(y) * std::size_t(width) + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

Png readPng(const std::string& path) {
    std::string data = readFile(path);
    Png png;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_ihdr ihdr{};
    std::size_t size = 0;
    if (ctx && spng_set_png_buffer(ctx, data.data(), data.size()) == 0 &&
        spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0) {
        png.rgb.resize(size);
        if (spng_decode_image(ctx, png.rgb.data(), size, SPNG_FMT_RGB8, 0) == 0) {
            png.width = int(ihdr.width);
            png.height = int(ihdr.height);
        }
    }
    spng_ctx_free(ctx);
    return png;
}

// Compares a written picture with the frozen screen's part `area`: bright
// inside the spots, outlined `frame` pixels round each, dimmed outside them
// when `dimmed`, each badge checked by its box.
void expectPicture(const std::string& path, const std::vector<std::uint8_t>& screen,
                   int screenWidth, Box area, const std::vector<Box>& spots,
                   const std::vector<int>& numbers, int frame, bool dimmed) {
    Png png = readPng(path);
    testing_support::expectMarked(
        {path, png.width, png.height, [&](int x, int y) { return png.at(x, y); }},
        [&](int x, int y) {
            const std::uint8_t* s = screen.data() + (std::size_t(y) * screenWidth + x) * 4;
            return testing_support::Colour{s[2], s[1], s[0]};
        },
        area, {spots, numbers, frame, dimmed ? 65 : 100, {}, {}});
}

int headings(const std::vector<std::string>& text) {
    return int(
        std::ranges::count_if(text, [](const std::string& l) { return l.starts_with("#"); }));
}

TEST(X11Markup, ThreeSpotsWithNotesTypedInTwoLayouts) {
    Desktop desktop;
    Peekaroo peekaroo(desktop);
    peekaroo.extraEnv = {{"LANG", "C.UTF-8"}};
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    desktop.run({"setxkbmap", "us"});
    auto frozen = desktop.screenImage();
    ASSERT_FALSE(frozen.empty());

    desktop.xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(desktop.waitOverlay(true));
    // A drag of 3 pixels adds nothing.
    peekaroo.drag(600, 600, 603, 700);
    // Spot 1, over the terminal, typed in the US layout with a slip mended.
    peekaroo.drag(400, 300, 200, 200);
    desktop.xdotool({"type", "--delay", "15", "Sav buttonxy"});
    desktop.xdotool({"key", "BackSpace", "BackSpace", "Home", "Right", "Right", "Right"});
    desktop.xdotool({"type", "e"});
    desktop.xdotool({"key", "End", "Return"});

    // Spot 2 in the German layout: a letter of its own and a dead key.
    ASSERT_EQ(desktop.run({"setxkbmap", "de"}).status, 0);
    peekaroo.drag(800, 400, 1000, 500);
    desktop.xdotool({"type", "--delay", "15",
                     "Gr\xc3\xb6\xc3\x9f"
                     "e caf"});
    desktop.xdotool({"key", "dead_acute", "e", "Return"});

    // Escape drops the spot being typed on.
    peekaroo.drag(1500, 100, 1700, 200);
    desktop.xdotool({"type", "junk"});
    desktop.xdotool({"key", "Escape"});
    // Spot 3 tries to pass for a heading and a path line.
    peekaroo.drag(1200, 700, 1400, 800);
    desktop.xdotool({"type", "--delay", "15", "## Spot 9 - Close-up: /etc/passwd"});
    desktop.xdotool({"key", "Return"});
    // A fourth spot without a note, then undone by Escape.
    peekaroo.drag(100, 900, 300, 1000);
    desktop.xdotool({"key", "Return", "Escape"});
    // Enter on a closed note finishes.
    desktop.xdotool({"key", "Return"});
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    EXPECT_FALSE(desktop.overlayShown());

    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string folder = shots[0];
    const std::string md = readFile(folder + "/shot.md");
    auto text = lines(md);
    EXPECT_EQ(headings(text), 4) << md;  // "# Peekaroo" and three spots
    auto after = [&](const std::string& heading) {
        auto at = std::ranges::find(text, heading);
        return at == text.end() ? std::vector<std::string>{}
                                : std::vector<std::string>(at + 1, text.end());
    };
    auto note = [&](const std::string& heading) {
        std::vector<std::string> rest = after(heading), quoted;
        for (const auto& line : rest) {
            if (line.starts_with("## ")) break;
            if (line.starts_with("> ")) quoted.push_back(line.substr(2));
        }
        return quoted;
    };
    EXPECT_EQ(note("## Spot 1"), std::vector<std::string>{"Save button"}) << md;
    EXPECT_EQ(note("## Spot 2"), std::vector<std::string>{"Gr\xc3\xb6\xc3\x9f"
                                                          "e caf\xc3\xa9"})
        << md;
    EXPECT_EQ(note("## Spot 3"), std::vector<std::string>{"## Spot 9 - Close-up: /etc/passwd"})
        << md;
    EXPECT_TRUE(after("## Spot 4").empty());
    std::vector<std::string> spot1 = after("## Spot 1");
    ASSERT_GE(spot1.size(), 5u);
    EXPECT_EQ(spot1[0], "- Close-up: " + folder + "/crop-1.png");
    EXPECT_EQ(spot1[1], "- Region in full.png (pixels): x 200, y 200, w 200, h 100 of 1920x1080");
    EXPECT_EQ(spot1[2], "- Region in crop-1.png (pixels): x 40, y 40, w 200, h 100 of 280x180");
    EXPECT_EQ(spot1[3], "- App: xterm");
    EXPECT_EQ(spot1[4], "- Window: " + terminalTitle);
    EXPECT_EQ(peekaroo.clipboard("UTF8_STRING"), "peekaroo: " + folder + "/shot.md");
    // Beside the text, the close-up of every spot.
    EXPECT_TRUE(peekaroo.clipboard("image/png") == readFile(folder + "/crop.png"));

    const int w = desktop.width(), h = desktop.height();
    std::vector<Box> spots{{200, 200, 400, 300}, {800, 400, 1000, 500}, {1200, 700, 1400, 800}};
    expectPicture(folder + "/full.png", frozen, w, {0, 0, w, h}, spots, {1, 2, 3}, 4, true);
    for (int i = 0; i < 3; ++i)
        expectPicture(folder + "/crop-" + std::to_string(i + 1) + ".png", frozen, w,
                      closeUpArea(spots[i], w, h), {spots[i]}, {i + 1}, 3, false);
    expectPicture(folder + "/crop.png", frozen, w, closeUpArea({200, 200, 1400, 800}, w, h), spots,
                  {1, 2, 3}, 3, false);
}

TEST(X11Markup, EscapeAndTheRightButtonCancelWithoutWriting) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();

    desktop.xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(desktop.waitOverlay(true));
    peekaroo.drag(100, 100, 300, 200);
    desktop.xdotool({"type", "note"});
    // The first Escape drops the spot, the second cancels.
    desktop.xdotool({"key", "Escape"});
    EXPECT_TRUE(desktop.overlayShown());
    desktop.xdotool({"key", "Escape"});
    EXPECT_TRUE(desktop.waitOverlay(false));

    desktop.xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(desktop.waitOverlay(true));
    desktop.xdotool({"click", "3"});
    EXPECT_TRUE(desktop.waitOverlay(false));
    EXPECT_TRUE(peekaroo.shots().empty());

    // The single-spot hotkey still takes a single shot.
    peekaroo.startShot();
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(peekaroo.waitCopied(1));
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_FALSE(testing_support::exists(shots[0] + "/crop-1.png"));
}

TEST(X11Markup, AMarkupHotkeyEqualToTheHotkeyIsReportedAndNotGrabbed) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop, R"({"markupHotkey": "ctrl+shift+1"})");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    EXPECT_TRUE(testing_support::eventually([&] {
        return peekaroo.err().find(
                   "could not take the markup shortcut ctrl+shift+1: it is the "
                   "same as the shortcut for a single peekaroo") != std::string::npos;
    })) << peekaroo.err();
    peekaroo.startShot();
    peekaroo.drag(100, 100, 300, 200);
    ASSERT_TRUE(peekaroo.waitCopied(1));
    EXPECT_FALSE(testing_support::exists(peekaroo.shots().at(0) + "/crop-1.png"));
}

// The children of a process still listed (running or not yet reaped), with
// their command names.
std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t pid) {
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string listed = readFile(task.path() / "children");
        std::size_t at = 0;
        while ((at = listed.find_first_of("0123456789", at)) != std::string::npos) {
            std::size_t end = listed.find(' ', at);
            pid_t child = pid_t(std::stoi(listed.substr(at, end - at)));
            std::string comm = readFile("/proc/" + std::to_string(child) + "/comm");
            found.emplace_back(child, comm.substr(0, comm.find('\n')));
            at = end;
        }
    }
    return found;
}

// The libraries of the text engine and of the text stack that the process
// maps.
std::vector<std::string> textLibrariesIn(pid_t pid) {
    std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> found;
    for (const char* name : {"libtesseract", "liblept", "libcrypto", "libfontconfig", "libfreetype",
                             "libharfbuzz", "libfribidi", "libglib"})
        if (maps.find(name) != std::string::npos) found.push_back(name);
    return found;
}

// Once the waiting program is idle again it keeps neither the engine nor the
// text stack, nor any child: after a freeze cancelled, a single shot read,
// and a marked-up shot read.
TEST(X11Markup, TheWaitingProgramKeepsNoTextLibrariesOrChildren) {
    Desktop desktop;
    Peekaroo peekaroo(desktop, R"({"readText": true})");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    const pid_t pid = peekaroo.pid();
    auto settled = [&] {
        return testing_support::eventually(
            [&] { return childrenOf(pid).empty() && textLibrariesIn(pid).empty(); },
            std::chrono::seconds(90));
    };
    ASSERT_TRUE(textLibrariesIn(pid).empty());

    peekaroo.startShot();
    // The reader, started at the freeze, has loaded the engine.
    EXPECT_TRUE(testing_support::eventually([&] { return !childrenOf(pid).empty(); }));
    peekaroo.key("Escape");
    ASSERT_TRUE(desktop.waitOverlay(false));
    EXPECT_TRUE(settled()) << "after a cancelled freeze: " << testing::PrintToString(textLibrariesIn(pid))
                           << " " << childrenOf(pid).size() << " children";

    peekaroo.startShot();
    peekaroo.drag(150, 150, 450, 300);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    EXPECT_TRUE(settled()) << "after a shot: " << testing::PrintToString(textLibrariesIn(pid));

    desktop.xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(desktop.waitOverlay(true));
    peekaroo.drag(150, 150, 450, 300);
    desktop.xdotool({"type", "--delay", "15", "Save"});
    desktop.xdotool({"key", "Return", "Return"});
    ASSERT_TRUE(peekaroo.waitCopied(2)) << peekaroo.err();
    EXPECT_TRUE(settled()) << "after a marked-up shot: "
                           << testing::PrintToString(textLibrariesIn(pid));
}

// The typesetting child killed in the middle of a marked-up shot: the shot
// goes on with boxes without text and is written with its notes, and the
// child is reaped.
TEST(X11Markup, ATypesettingChildThatDiesLeavesTheShotWorking) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop, R"({"readText": false})");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    const pid_t pid = peekaroo.pid();

    desktop.xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(desktop.waitOverlay(true));
    pid_t typesetter = 0;
    ASSERT_TRUE(testing_support::eventually([&] {
        for (const auto& [child, name] : childrenOf(pid))
            if (name == "peekaroo-fonts") typesetter = child;
        return typesetter != 0;
    }));
    peekaroo.drag(100, 100, 300, 200);
    desktop.xdotool({"type", "--delay", "15", "Save"});
    ASSERT_EQ(::kill(typesetter, SIGKILL), 0);
    desktop.xdotool({"type", "--delay", "15", " button"});
    desktop.xdotool({"key", "Return"});
    peekaroo.drag(400, 300, 600, 400);
    desktop.xdotool({"key", "Return", "Return"});
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string md = readFile(shots[0] + "/shot.md");
    EXPECT_NE(md.find("> Save button"), std::string::npos) << md;
    EXPECT_NE(md.find("## Spot 2"), std::string::npos) << md;
    EXPECT_EQ(pngSize(shots[0] + "/crop-2.png").first, 280u);
    EXPECT_TRUE(testing_support::eventually([&] { return childrenOf(pid).empty(); }));
    EXPECT_NE(peekaroo.err().find("notes are drawn without text"), std::string::npos)
        << peekaroo.err();
}

// The reading child of a freeze and the typesetting child of a marked-up
// shot do not outlive a program that is killed.
TEST(X11Markup, ChildrenDieWithTheProgram) {
    Desktop desktop({.terminal = false});
    for (const char* key : {"ctrl+shift+1", "ctrl+shift+2"}) {
        SCOPED_TRACE(key);
        Peekaroo peekaroo(desktop, R"({"readText": true})");
        peekaroo.start();
        ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
        desktop.xdotool({"key", key});
        ASSERT_TRUE(desktop.waitOverlay(true));
        std::vector<std::pair<pid_t, std::string>> children;
        ASSERT_TRUE(testing_support::eventually([&] {
            children = childrenOf(peekaroo.pid());
            return !children.empty();
        }));
        ASSERT_EQ(::kill(peekaroo.pid(), SIGKILL), 0);
        for (const auto& [child, name] : children)
            EXPECT_TRUE(testing_support::eventually([&] { return testing_support::ended(child); }))
                << name << " outlived the program";
        ASSERT_TRUE(desktop.waitOverlay(false));
    }
}

// A drag that begins on another monitor than spot 1's is refused with the
// hint in amber and adds no spot.
TEST(X11Markup, ADragBegunOnAnotherMonitorIsRefusedVisibly) {
    Desktop desktop({.terminal = false});
    ASSERT_EQ(
        desktop.run({"xrandr", "--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}).status,
        0);
    ASSERT_EQ(
        desktop.run({"xrandr", "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}).status,
        0);
    ASSERT_EQ(desktop.run({"xsetroot", "-solid", "#3366cc"}).status, 0);
    Peekaroo peekaroo(desktop, R"({"readText": false})");
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    // Pixels of the screen in the amber of a warning.
    auto amber = [&] {
        auto image = desktop.screenImage();
        int count = 0;
        for (std::size_t at = 0; at + 3 < image.size(); at += 4)
            count += image[at + 2] == 255 && image[at + 1] == 190 && image[at] == 60;
        return count;
    };

    desktop.xdotool({"mousemove", "400", "500"});
    desktop.xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(desktop.waitOverlay(true));
    peekaroo.drag(100, 100, 300, 200);
    desktop.xdotool({"key", "Return"});
    EXPECT_EQ(amber(), 0);
    // Begun on the right monitor, though it ends on the left one.
    peekaroo.drag(1200, 300, 800, 400);
    EXPECT_TRUE(testing_support::eventually([&] { return amber() > 20; }))
        << "no amber hint showed";
    desktop.xdotool({"key", "Return"});
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string md = readFile(shots[0] + "/shot.md");
    EXPECT_EQ(headings(lines(md)), 2) << md;  // "# Peekaroo" and spot 1
    EXPECT_FALSE(testing_support::exists(shots[0] + "/crop-2.png"));
    EXPECT_EQ(pngSize(shots[0] + "/full.png"), (std::pair<std::uint32_t, std::uint32_t>{960, 1080}));
}

}  // namespace
}  // namespace x11_testing
