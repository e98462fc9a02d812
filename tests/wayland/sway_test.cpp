// The Wayland mode on a real compositor: sway nested in Xvfb, the pointer and
// keyboard driven through the X server, the results read back from the shot
// folder, the clipboard and the X server's own pixels.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sway_desktop.hpp"

namespace sway_testing {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::readFile;
using Call = std::vector<std::string>;

// The left terminal's line: code with the marks an agent reading code
// depends on, to be read back exactly.
const std::string codeLine = R"(std::size_t n = compute_sum(data.values[i], "a;b", {x});)";

::testing::AssertionResult holdsCodeLine(const std::string& text) {
    if (text.find("\n" + codeLine + "\n") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << codeLine << " in\n" << text;
}

const std::string waylandNote =
    "On Wayland no program may ask what is under the pointer, so this peekaroo names no app or "
    "window.";
const Call copiedCall =
    testing_support::notifyCall("Peekaroo", "Copied. Paste it into the chat.", true);
const std::vector<std::string> clipboardTypes = {"text/plain;charset=utf-8", "text/plain",
                                                 "UTF8_STRING", "TEXT", "STRING"};

// The text for every text type, and the close-up as image/png, byte for
// byte, as `wl-paste` reads them; `wl-paste -l` lists them in that order.
void expectServes(const SwayDesktop& desktop, const std::string& text, const std::string& folder) {
    EXPECT_EQ(desktop.run({"wl-paste", "-l"}).out,
              "text/plain;charset=utf-8\ntext/plain\nUTF8_STRING\nTEXT\nSTRING\nimage/png\n");
    const std::string closeUp = readFile(folder + "/crop.png");
    ASSERT_FALSE(closeUp.empty());
    for (int round = 0; round < 2; ++round) {
        for (const auto& type : clipboardTypes) {
            int status = -1;
            EXPECT_EQ(desktop.paste(type, &status), text) << type << ", round " << round;
            EXPECT_EQ(status, 0) << type;
        }
        int status = -1;
        EXPECT_TRUE(desktop.paste("image/png", &status) == closeUp) << "round " << round;
        EXPECT_EQ(status, 0);
    }
}

// A session of its own, away from the caller's terminal and pipes.
void expectDetached(pid_t server) {
    EXPECT_EQ(::getsid(server), server);
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(
                      "/proc/" + std::to_string(server) + "/fd/" + std::to_string(fd), ec),
                  "/dev/null")
            << "descriptor " << fd;
    }
}

// A view's rectangle in sway's get_tree reply, by its app id.
using Rect = std::array<int, 4>;  // x, y, width, height
std::optional<Rect> viewRect(const std::string& tree, const std::string& appId) {
    std::optional<Rect> found;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
        if (!node.is_object()) return;
        if (node.value("app_id", nlohmann::json()) == appId && node.contains("rect")) {
            const auto& r = node["rect"];
            found = Rect{r.value("x", -1), r.value("y", -1), r.value("width", -1),
                         r.value("height", -1)};
        }
        for (const char* children : {"nodes", "floating_nodes"})
            if (node.contains(children))
                for (const auto& child : node[children]) walk(child);
    };
    walk(nlohmann::json::parse(tree, nullptr, false));
    return found;
}

// Two terminals side by side; sway's IPC names the one each drag is over
// (none over the bare desktop), and without the IPC the shot keeps its
// closing note. With readText on, the
// text of the selection follows in shot.md while the path is served.
TEST(WaylandShot, NamesTheWindowSwayShowsUnderTheSelectionAndReadsItsText) {
    SwayDesktop desktop;
    // What the desktop shows at points each terminal covers or leaves free,
    // with the terminals in place.
    const struct {
        int x, y;
        bool covered;
    } probes[] = {{100, 900, false}, {850, 300, false}, {350, 300, true}, {1250, 300, true}};
    std::vector<Rgb> bare;
    for (const auto& p : probes) bare.push_back(desktop.pixel(p.x, p.y));
    // Floating from the start and at their size, so that the desktop shows
    // below them for the overlay's check: a terminal floated after it was
    // tiled may hand in a buffer of its old size later, which sway then
    // takes as the window's size.
    desktop.swaymsg({"for_window", "[app_id=peek-]", "floating enable"});
    desktop.swaymsg({"exec",
                     "foot --hold --app-id=peek-left --window-size-pixels=600x400 "
                     "--title='Left\tside' echo '" +
                         codeLine + "'"});
    desktop.swaymsg({"exec", "foot --app-id=peek-right --window-size-pixels=600x400 "
                             "--title=Right sleep 600"});
    for (const auto& [app, x] : {std::pair{"peek-left", "100"}, {"peek-right", "1000"}}) {
        ASSERT_TRUE(eventually([&] {
            return desktop.run({"swaymsg", "-t", "get_tree"}).out.find(app) != std::string::npos;
        }, 20s)) << app << " never showed";
        desktop.swaymsg({std::string("[app_id=") + app + "]", "move position", x, "100"});
    }
    // sway answers before it has drawn the new places: until the tree holds
    // both rectangles and the screen shows them, a drag may land on a
    // terminal still on its way and the overlay's check compare against a
    // terminal.
    const std::vector<std::pair<std::string, Rect>> placed = {
        {"peek-left", {100, 100, 600, 400}}, {"peek-right", {1000, 100, 600, 400}}};
    ASSERT_TRUE(eventually([&] {
        const std::string tree = desktop.run({"swaymsg", "-t", "get_tree", "-r"}).out;
        for (const auto& [app, rect] : placed)
            if (viewRect(tree, app) != rect) return false;
        for (std::size_t i = 0; i < std::size(probes); ++i)
            if ((desktop.pixel(probes[i].x, probes[i].y) == bare[i]) == probes[i].covered)
                return false;
        return true;
    }, 20s)) << "the terminals never floated into place "
             << desktop.run({"swaymsg", "-t", "get_tree", "-r"}).out;

    const std::vector<std::string> left = {"- App: peek-left", "- Window: Left side"};
    const struct {
        int x0, y0, x1, y1;
        bool ipc, read;
        std::vector<std::string> want;
    } drags[] = {
        {200, 200, 500, 400, true, false, left},
        {1100, 200, 1400, 400, true, false, {"- App: peek-right", "- Window: Right"}},
        {200, 200, 500, 400, false, false, {waylandNote}},
        // sway tells that nothing is there: nothing named, nothing said.
        {200, 650, 500, 950, true, false, {}},
        {100, 100, 700, 200, true, true, left},  // the line the left terminal shows
    };
    for (const auto& d : drags) {
        SCOPED_TRACE(std::to_string(d.x0) + (d.ipc ? " ipc" : "") + (d.read ? " read" : ""));
        Peekaroo run(desktop, d.read ? R"({"readText": true})" : R"({"readText": false})");
        if (d.ipc) run.extraEnv = {{"SWAYSOCK", desktop.swaySocket()}};
        run.start({{100, 900}});
        run.drag(d.x0, d.y0, d.x1, d.y1);
        ASSERT_TRUE(run.waitCopied(1)) << run.diagnostics();
        auto shots = run.shots();
        ASSERT_EQ(shots.size(), 1u);
        const std::string path = shots[0] + "/shot.md";
        auto text = lines(readFile(path));
        std::vector<std::string> named;
        for (const auto& line : text)
            if (line.starts_with("- App:") || line.starts_with("- Window:") || line == waylandNote)
                named.push_back(line);
        EXPECT_EQ(named, d.want);
        if (d.read) {
            // Served while the text is read; the text comes to the same run.
            EXPECT_EQ(run.wait(10), 0) << run.diagnostics();
            EXPECT_EQ(desktop.paste("text/plain;charset=utf-8"), "peekaroo: " + path);
            ASSERT_TRUE(eventually([&] {
                return readFile(path).find("Text in the close-up:") != std::string::npos;
            }, 90s)) << "no text came: " << readFile(path);
            EXPECT_TRUE(holdsCodeLine(readFile(path)));
            EXPECT_GT(run.server(), 0);
        }
        desktop.run({"wl-copy", "--clear"});
        run.wait(10);
    }

    // A marked-up spot over the bare desktop, sway asked: no window named,
    // no closing note.
    {
        Peekaroo bare(desktop, R"({"readText": false})");
        bare.args = {"--markup"};
        bare.extraEnv = {{"SWAYSOCK", desktop.swaySocket()}};
        bare.start({{100, 900}});
        bare.drag(200, 650, 500, 950);
        desktop.xdotool({"key", "Return", "Return"});
        ASSERT_TRUE(bare.waitCopied(1)) << bare.diagnostics();
        const std::string text = readFile(bare.shots().at(0) + "/shot.md");
        EXPECT_NE(text.find("## Spot 1"), std::string::npos) << text;
        EXPECT_EQ(text.find(waylandNote), std::string::npos) << text;
        EXPECT_EQ(text.find("- App:"), std::string::npos) << text;
        desktop.run({"wl-copy", "--clear"});
        bare.wait(10);
    }

    // A marked-up shot reads its spot after the split as well.
    Peekaroo run(desktop, R"({"readText": true})");
    run.args = {"--markup"};
    run.start({{100, 900}});
    run.drag(100, 100, 700, 200);
    desktop.xdotool({"key", "Return", "Return"});
    ASSERT_TRUE(run.waitCopied(1)) << run.diagnostics();
    const std::string path = run.shots().at(0) + "/shot.md";
    ASSERT_TRUE(eventually([&] {
        return readFile(path).find("Text in spot 1:") != std::string::npos;
    }, 90s)) << "no text came: " << readFile(path) << run.diagnostics();
    EXPECT_TRUE(holdsCodeLine(readFile(path)));
}

TEST(WaylandShot, WritesTheShotAndServesItsPathUntilAnotherTakesTheClipboard) {
    SwayDesktop desktop;
    const Picture output = desktop.grim("X11-1");
    const Rgb undimmed = desktop.pixel(100, 100);
    Peekaroo first(desktop);
    first.start();
    // Right to left and bottom to top; the larger corner lies just outside.
    first.drag(700, 500, 300, 200);
    ASSERT_TRUE(first.waitCopied(1)) << first.diagnostics();
    // The command returns as soon as the shot is on the clipboard; a part of
    // it detached from the caller serves the clipboard.
    EXPECT_EQ(first.wait(10), 0) << "the command still holds its caller";
    const pid_t firstServer = first.server();
    ASSERT_GT(firstServer, 0) << "nothing serves the clipboard";
    expectDetached(firstServer);
    EXPECT_TRUE(eventually([&] { return desktop.pixel(100, 100) == undimmed; }))
        << "the overlay stays up while the run serves the clipboard";

    auto shots = first.shots();
    ASSERT_EQ(shots.size(), 1u);
    const std::string folder = shots[0];
    expectPictures(folder, output, {300, 200, 700, 500});
    auto text = lines(readFile(folder + "/shot.md"));
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.back(), waylandNote);
    EXPECT_EQ(text[text.size() - 2], "");
    EXPECT_EQ(text[text.size() - 3], regionLine(300, 200, 400, 300, 1920, 1080));
    for (const auto& line : text) {
        EXPECT_NE(line.rfind("- App:", 0), 0u) << line;
        EXPECT_NE(line.rfind("- Window:", 0), 0u) << line;
    }
    EXPECT_EQ(lineStarting(folder, "- Close-up: "), "- Close-up: " + folder + "/crop.png");
    EXPECT_EQ(lineStarting(folder, "- Whole screen: "), "- Whole screen: " + folder + "/full.png");
    EXPECT_EQ(first.calls("notify-send"), std::vector<Call>{copiedCall});
    EXPECT_TRUE(first.standIns().waitForCalls(2));
    EXPECT_EQ(first.calls("paplay"),
              (std::vector<Call>{{"paplay", desktop.runtimeDir() + "/peekaroo-tink.wav"}}));

    const std::string firstText = "peekaroo: " + folder + "/shot.md";
    expectServes(desktop, firstText, folder);
    EXPECT_FALSE(testing_support::ended(firstServer));

    // The first run gave up the shot lock before serving: a second run takes
    // its own shot, and its offer ends the first run. With clipboardImage
    // off it offers the text alone.
    Peekaroo second(desktop, R"({"readText": false, "clipboardImage": false})");
    second.start();
    second.drag(800, 600, 900, 650);
    ASSERT_TRUE(second.waitCopied(1)) << second.diagnostics();
    EXPECT_EQ(second.wait(10), 0);
    const pid_t secondServer = second.server();
    ASSERT_GT(secondServer, 0);
    EXPECT_TRUE(eventually([&] { return testing_support::ended(firstServer); }));
    ASSERT_EQ(second.shots().size(), 1u);
    EXPECT_EQ(desktop.run({"wl-paste", "-l"}).out,
              "text/plain;charset=utf-8\ntext/plain\nUTF8_STRING\nTEXT\nSTRING\n");
    for (const auto& type : clipboardTypes)
        EXPECT_EQ(desktop.paste(type), "peekaroo: " + second.shots()[0] + "/shot.md") << type;

    // Copying something else ends the second run at once.
    Background other({"wl-copy", "--foreground", "other"}, desktop.waylandEnv());
    EXPECT_TRUE(eventually([&] { return testing_support::ended(secondServer); }, 5s));
    EXPECT_EQ(desktop.paste("text/plain"), "other");
    EXPECT_EQ(first.err(), "");
    EXPECT_EQ(second.err(), "");
}

// At scale 2 too, where the outline is a unit and a half thick: the pointer
// reaches every other pixel, and the outline's outer edge lies between.
// An agent's point (peekaroo mcp, through the SDK's client) is one run: the
// drag answers it with the shot, and nothing is put on the clipboard.
TEST(WaylandAgent, PointIsAnsweredByTheDragAndLeavesTheClipboardAlone) {
    SwayDesktop desktop;
    const Picture output = desktop.grim("X11-1");
    Peekaroo agent(desktop);
    agent.program = {"node", PEEKAROO_SOURCE_DIR "/tests/mcp/point-client.mjs",
                     R"({"question":"Show me the corner"})"};
    agent.extraEnv.emplace_back("PEEKAROO_BINARY", PEEKAROO_BINARY);
    agent.start();
    // The question's line, in its dark box low in the middle of the output.
    EXPECT_TRUE(eventually([&] { return desktop.pixel(960, 1080 - 28) == Rgb{20, 20, 20}; }))
        << "the question is not on the screen";
    agent.drag(700, 500, 300, 200);
    ASSERT_EQ(agent.wait(60), 0) << agent.diagnostics();
    const std::string out = readFile(agent.home() + "/node.out");
    const nlohmann::json result = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(result.is_object() && !result.contains("error")) << out << agent.diagnostics();
    EXPECT_FALSE(result.value("isError", false)) << out;
    std::string text;
    int images = 0;
    for (const auto& item : result["content"]) {
        if (item.value("type", "") == "text") text += item.value("text", "") + "\n";
        images += item.value("type", "") == "image";
    }
    EXPECT_NE(text.find(regionLine(300, 200, 400, 300, 1920, 1080)), std::string::npos) << text;
    EXPECT_EQ(images, 2) << text;

    const auto shots = agent.shots();
    ASSERT_EQ(shots.size(), 1u);
    expectPictures(shots[0], output, {300, 200, 700, 500});
    EXPECT_EQ(agent.copiedCount(), 0u);
    EXPECT_EQ(agent.server(), -1) << "something serves a clipboard for the agent's shot";

    // Escape declines: an answer, not an error, and no folder.
    Peekaroo declining(desktop);
    declining.program = agent.program;
    declining.extraEnv = agent.extraEnv;
    declining.start();
    desktop.xdotool({"key", "Escape"});
    ASSERT_EQ(declining.wait(60), 0) << declining.diagnostics();
    const std::string declined = readFile(declining.home() + "/node.out");
    EXPECT_NE(declined.find("The person declined to point"), std::string::npos) << declined;
    EXPECT_EQ(declined.find("\"isError\":true"), std::string::npos) << declined;
    EXPECT_TRUE(declining.shots().empty());
}

TEST(WaylandOverlay, ShowsTheSelectionBrightInARedOutlineOnTheDimmedPicture) {
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(std::string("scale ") + scale);
        SwayDesktop desktop({.scale = scale});
        const ScreenImage before = desktop.screen({0, 0, 800, 600});
        Peekaroo peekaroo(desktop);
        peekaroo.start();

        desktop.xdotool({"mousemove", "200", "200", "mousedown", "1", "mousemove", "500", "400"});
        std::string wrong;
        auto shows = [&](Rectangle selection) {
            return [&, selection] {
                wrong = compareOverlay(before, desktop.screen(before.area), selection);
                return wrong.empty();
            };
        };
        EXPECT_TRUE(eventually(shows({200, 200, 500, 400}))) << wrong;

        // Back to a small selection: what was bright or outlined a moment ago
        // is dimmed again, in both of the buffers that take turns.
        desktop.xdotool({"mousemove", "260", "230"});
        EXPECT_TRUE(eventually(shows({200, 200, 260, 230}))) << wrong;
        desktop.xdotool({"mousemove", "262", "232"});
        EXPECT_TRUE(eventually(shows({200, 200, 262, 232}))) << wrong;
        // Up to the screen's corner, the outline cut at its edges.
        desktop.xdotool({"mousemove", "2", "2"});
        EXPECT_TRUE(eventually(shows({2, 2, 200, 200}))) << wrong;
        desktop.xdotool({"mouseup", "1"});
        ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
    }
}

TEST(WaylandShot, CancelsAndDropsDragsUnderFourPixelsWithoutAWord) {
    SwayDesktop desktop;
    struct Case {
        const char* name;
        std::vector<std::string> input;  // xdotool words
    };
    const Case cases[] = {
        {"Escape", {"mousemove", "300", "300", "key", "Escape"}},
        // The right button ends the shot, not only the drag.
        {"right button",
         {"mousemove", "600", "600", "mousedown", "1", "mousemove", "700", "700", "click", "3"}},
        {"3 pixels wide",
         {"mousemove", "500", "500", "mousedown", "1", "mousemove", "503", "600", "mouseup", "1"}},
        {"3 pixels high",
         {"mousemove", "500", "500", "mousedown", "1", "mousemove", "600", "503", "mouseup", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peekaroo peekaroo(desktop);
        peekaroo.start();
        desktop.xdotool(c.input);
        EXPECT_EQ(peekaroo.wait(10), 0) << peekaroo.diagnostics();
        desktop.xdotool({"mouseup", "1"});
        EXPECT_TRUE(peekaroo.shots().empty());
        EXPECT_TRUE(peekaroo.standIns().calls().empty()) << peekaroo.diagnostics();
        EXPECT_EQ(peekaroo.err(), "");
    }

    Peekaroo peekaroo(desktop);
    peekaroo.start();
    peekaroo.drag(500, 500, 504, 504);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(lineStarting(shots[0], regionPrefix), regionLine(500, 500, 4, 4, 1920, 1080));
}

// ---- rotated and flipped outputs

// The output's window on the X screen shows the output's own pixels, as a
// panel mounted turned would; the pointer there stands on the pixel shown
// under it. Where a rectangle of that window lies on the screen as the user
// sees it (W x H: the window's size), for each of sway's transform names
// (sway's "90" is wl_output's 270, and so on).
struct Turn {
    const char* name;
    bool quarter;  // width and height trade places
    Rectangle (*upright)(Rectangle panel, int w, int h);
};
const Turn turns[] = {
    {"90", true, [](Rectangle r, int w, int) { return Rectangle{r.y0, w - r.x1, r.y1, w - r.x0}; }},
    {"180", false,
     [](Rectangle r, int w, int h) { return Rectangle{w - r.x1, h - r.y1, w - r.x0, h - r.y0}; }},
    {"270", true, [](Rectangle r, int, int h) { return Rectangle{h - r.y1, r.x0, h - r.y0, r.x1}; }},
    {"flipped", false,
     [](Rectangle r, int w, int) { return Rectangle{w - r.x1, r.y0, w - r.x0, r.y1}; }},
    {"flipped-90", true,
     [](Rectangle r, int w, int h) { return Rectangle{h - r.y1, w - r.x1, h - r.y0, w - r.x0}; }},
};

// Turns the output and waits until grim gives the desktop picture upright,
// centred on the turned output.
Picture turnOutput(const SwayDesktop& desktop, const char* transform, int width, int height) {
    desktop.swaymsg({"output", "X11-1", "transform", transform});
    const Picture& back = desktop.background();
    Picture expected = Picture::make(width, height);
    for (int y = 0; y < height; ++y)
        std::memcpy(expected.row(y),
                    back.row((back.height - height) / 2 + y) + 4 * ((back.width - width) / 2),
                    expected.stride());
    std::optional<Picture> seen;
    std::string wrong;
    bool upright = eventually([&] {
        seen = desktop.grim("X11-1");
        wrong = difference(*seen, expected);
        return wrong.empty();
    });
    if (!upright) throw std::runtime_error(std::string("grim never showed ") + transform + ": " + wrong);
    return std::move(*seen);
}

// "" when the window shows `seen` (the upright picture) turned as `turn` says.
std::string showsTurned(const ScreenImage& panel, const Picture& seen, const Turn& turn) {
    const Rectangle area = panel.area;
    for (int y = area.y0; y < area.y1; ++y)
        for (int x = area.x0; x < area.x1; ++x) {
            const Rectangle at = turn.upright({x - area.x0, y - area.y0, x - area.x0 + 1,
                                               y - area.y0 + 1},
                                              area.width(), area.height());
            const std::uint8_t* p = seen.row(at.y0) + 4 * at.x0;
            if (panel.at(x, y) != Rgb{p[0], p[1], p[2]})
                return "(" + std::to_string(x) + ", " + std::to_string(y) + ") differs";
        }
    return "";
}

TEST(WaylandOutputs, TurnedOutputsAreCoveredShownAndShotAsTheUserSeesThem) {
    SwayDesktop desktop;
    const Placement where = desktop.placement("X11-1");
    const Rectangle window{where.x, where.y, where.x + where.width, where.y + where.height};
    // Where the hand goes over the window, the output's own pixels.
    const Rectangle dragged{where.x + 301, where.y + 203, where.x + 1101, where.y + 607};
    for (const Turn& turn : turns) {
        SCOPED_TRACE(std::string("transform ") + turn.name);
        const int uw = turn.quarter ? where.height : where.width;
        const int uh = turn.quarter ? where.width : where.height;
        const Picture seen = turnOutput(desktop, turn.name, uw, uh);
        ScreenImage before;
        std::string wrong;
        EXPECT_TRUE(eventually([&] {
            before = desktop.screen(window);
            return (wrong = showsTurned(before, seen, turn)).empty();
        })) << "the test's idea of the turn: "
            << wrong;

        Peekaroo peekaroo(desktop);
        peekaroo.start({{where.x + 100, where.y + 100}, {where.x + 1800, where.y + 1000}});
        // The overlay covers the whole output, the picture turned as the
        // screen shows it.
        EXPECT_TRUE(eventually([&] {
            return (wrong = compareOverlay(before, desktop.screen(window), {})).empty();
        })) << wrong;
        // The hand moves on the output as the user sees it (the output is
        // at the layout's origin), from one corner of that place to the
        // opposite one.
        const Rectangle selection =
            turn.upright({dragged.x0 - where.x, dragged.y0 - where.y, dragged.x1 - where.x,
                          dragged.y1 - where.y},
                         where.width, where.height);
        desktop.input({SwayDesktop::moveTo(selection.x0, selection.y0), "down",
                       SwayDesktop::moveTo(selection.x1, selection.y1)});
        // The bright part is exactly what the hand went over.
        EXPECT_TRUE(eventually([&] {
            return (wrong = compareOverlay(before, desktop.screen(window), dragged)).empty();
        })) << wrong;
        desktop.input({"up"});
        ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();

        auto shots = peekaroo.shots();
        ASSERT_EQ(shots.size(), 1u);
        // full.png is the whole picture: neither side is past 2000 pixels.
        EXPECT_EQ(lineStarting(shots[0], regionPrefix),
                  regionLine(selection.x0, selection.y0, selection.width(), selection.height(),
                             uw, uh));
        expectPictures(shots[0], seen, selection);
    }
}

// Spots of the window whose 5x5 neighbourhood is one colour, where scaling
// by the compositor leaves the colour alone.
std::vector<std::pair<int, int>> calmSpots(const ScreenImage& image) {
    std::vector<std::pair<int, int>> spots;
    const Rectangle a = image.area;
    for (int y = a.y0 + 40; y < a.y1 - 40; y += 67)
        for (int x = a.x0 + 40; x < a.x1 - 40; x += 97) {
            bool calm = true;
            for (int dy = -2; dy <= 2 && calm; ++dy)
                for (int dx = -2; dx <= 2 && calm; ++dx)
                    calm = image.at(x + dx, y + dy) == image.at(x, y);
            if (calm) spots.emplace_back(x, y);
        }
    return spots;
}

TEST(WaylandOutputs, CoverScaledOutputsAndCutTheirPicturesAtPixelSize) {
    struct Case {
        const char* scale;
        const char* transform;
    };
    for (const Case c : {Case{"2", "normal"}, Case{"1.5", "normal"}, Case{"2", "90"},
                         Case{"1.5", "270"}}) {
        SCOPED_TRACE(std::string("scale ") + c.scale + ", transform " + c.transform);
        SwayDesktop desktop({.mode = "1920x1080", .scale = c.scale});
        const bool quarter = std::string(c.transform) != "normal";
        const int uw = quarter ? 1080 : 1920, uh = quarter ? 1920 : 1080;
        const double scale = std::stod(c.scale);
        const Picture output =
            quarter ? desktop.turn("X11-1", c.transform) : desktop.grim("X11-1");
        ASSERT_EQ(output.width, uw);
        const ScreenImage before = desktop.screen({0, 0, 1920, 1080});
        auto probes = calmSpots(before);
        ASSERT_GE(probes.size(), 20u);
        Peekaroo peekaroo(desktop);
        peekaroo.start(probes);
        // From picture pixels (301, 201) to (1001, 603), in logical units.
        peekaroo.handDrag(301 / scale, 201 / scale, 1001 / scale, 603 / scale);
        ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
        auto shots = peekaroo.shots();
        ASSERT_EQ(shots.size(), 1u);
        // Within one surface unit of where the pointer went.
        const Rectangle got = regionOf(shots[0]);
        const int unit = 2;
        EXPECT_NEAR(got.x0, 301, unit);
        EXPECT_NEAR(got.y0, 201, unit);
        EXPECT_NEAR(got.x1, 1001, unit);
        EXPECT_NEAR(got.y1, 603, unit);
        EXPECT_EQ(lineStarting(shots[0], regionPrefix),
                  regionLine(got.x0, got.y0, got.width(), got.height(), uw, uh));
        expectPictures(shots[0], output, got);
    }
}

TEST(WaylandOutputs, ShootsTheOutputTheDragWasOn) {
    SwayDesktop desktop;
    const std::string second = desktop.createOutput(1280, 720, {1920, 0});
    const Placement where = desktop.placement(second);
    const Picture output = desktop.grim(second);
    Peekaroo peekaroo(desktop);
    peekaroo.start({{100, 100}, {where.x + 100, where.y + 100}, {where.x + 1200, where.y + 700}});
    peekaroo.drag(where.x + 200, where.y + 100, where.x + 600, where.y + 400);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(lineStarting(shots[0], regionPrefix), regionLine(200, 100, 400, 300, 1280, 720));
    expectPictures(shots[0], output, {200, 100, 600, 400});
}

// sway sends an output's removal, its layer's close and the pointer's leave
// of the overlay in one batch: the run ends with its line and, under the
// sanitizers, with nothing of the connection lost.
TEST(WaylandOutputs, EveryOutputGoingAwayEndsTheRunWithItsLineAndNothingLost) {
    SwayDesktop desktop;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> before;  // the hand's commands before the output goes
        std::string line;
    };
    const std::string allGone = "Peekaroo: every screen went away, so the shot is cancelled\n";
    const Case cases[] = {
        {"under the overlay", {}, {SwayDesktop::moveTo(300, 300), "sync"}, allGone},
        {"mid-drag",
         {},
         {SwayDesktop::moveTo(300, 300), "down", SwayDesktop::moveTo(600, 500), "sync"},
         "Peekaroo: the screen of the drag went away, so the shot is cancelled\n"},
        {"under the marked-up overlay",
         {"--markup"},
         {SwayDesktop::moveTo(300, 300), "sync"},
         allGone},
    };
    std::string output = "X11-1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peekaroo peekaroo(desktop);
        peekaroo.args = c.args;
        peekaroo.start();
        desktop.input(c.before);
        desktop.removeOutput(output);
        EXPECT_EQ(peekaroo.wait(10), 0) << peekaroo.diagnostics();
        EXPECT_EQ(peekaroo.err(), c.line);
        EXPECT_TRUE(peekaroo.shots().empty());
        output = desktop.createOutput(1920, 1080, {0, 0});
        desktop.input({"up", "sync"});
    }
}

TEST(WaylandFailures, WithoutARuntimeFolderReportsThatTheCompositorIsOutOfReach) {
    SwayDesktop desktop;
    Peekaroo peekaroo(desktop);
    auto result = peekaroo.runToEnd({{"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(result.status, 1);
    auto errLines = lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    const std::string prefix = "Peekaroo: could not reach the Wayland compositor: ";
    EXPECT_EQ(errLines[0].rfind(prefix, 0), 0u) << errLines[0];
    ASSERT_TRUE(peekaroo.standIns().waitForCalls(1));
    auto calls = peekaroo.calls("notify-send");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], testing_support::notifyCall("Peekaroo",
                                          errLines[0].substr(std::string("Peekaroo: ").size())));
    EXPECT_TRUE(peekaroo.shots().empty());
}

// The descriptors a stand-in was started with, as "fd target" lines.
std::vector<std::string> recordedDescriptors(const std::string& folder, const std::string& name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string file = entry.path().filename().string();
        if (file.rfind(name + ".", 0) == 0 && file.find(".part") == std::string::npos)
            return lines(readFile(entry.path().string()));
    }
    return {};
}

TEST(WaylandServing, StartsHelpersBareReapsThemAndEndsWithTheCompositor) {
    SwayDesktop desktop;
    Peekaroo peekaroo(desktop);
    // The player records the descriptors it was started with.
    testing_support::TempDir records;
    std::filesystem::copy_file(FD_RECORDER, peekaroo.standIns().bin() + "/paplay",
                               std::filesystem::copy_options::overwrite_existing);
    peekaroo.extraEnv = {{"PEEKAROO_FD_LOG", records.path()}};
    peekaroo.start();
    peekaroo.drag(300, 300, 500, 400);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();

    std::vector<std::string> descriptors;
    EXPECT_TRUE(eventually([&] {
        return !(descriptors = recordedDescriptors(records.path(), "paplay")).empty();
    })) << "the player was not started";
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));

    // Every helper it started has ended and been collected.
    EXPECT_EQ(peekaroo.wait(10), 0) << peekaroo.diagnostics();
    const pid_t server = peekaroo.server();
    ASSERT_GT(server, 0);
    std::vector<std::pair<pid_t, char>> left;
    EXPECT_TRUE(eventually([&] { return (left = children(server)).empty(); }))
        << left.size() << " children left, the first in state "
        << (left.empty() ? '-' : left[0].second);
    EXPECT_FALSE(testing_support::ended(server));

    desktop.killCompositor();
    EXPECT_TRUE(eventually([&] { return testing_support::ended(server); }, 5s));
}

TEST(WaylandServing, GivesTheMemoryOfA4KShotBackWhileServing) {
    SwayDesktop desktop({.mode = "3840x2160"});
    const Picture output = desktop.grim("X11-1");
    Peekaroo peekaroo(desktop);
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MB by
    // default, which would hide whether the shot gave its memory back.
    peekaroo.extraEnv = {{"ASAN_OPTIONS", "quarantine_size_mb=0"}};
    peekaroo.start({{100, 100}, {3700, 2000}});
    peekaroo.drag(1000, 800, 2600, 1600);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.diagnostics();
    auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(lineStarting(shots[0], regionPrefix), regionLine(520, 416, 834, 417, 2000, 1125));
    expectPictures(shots[0], output, {1000, 800, 2600, 1600});
    // One frozen 4K picture kept by mistake is 33 MB; the two overlay buffers
    // left mapped 66 MB more.
    EXPECT_EQ(peekaroo.wait(10), 0) << peekaroo.diagnostics();
    const pid_t server = peekaroo.server();
    ASSERT_GT(server, 0);
    long held = -1;
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized debug build maps some 16 MB of its own code, whose data
    // the loader's relocations make private, and the sanitizer holds some
    // 25 MB of shadow and bookkeeping: count only the memory the run holds
    // itself, which must stay clear of one 4K picture.
    const long limit = 30 * 1024;
    auto measure = [&] {
        long anon = statusKilobytes(server, "RssAnon");
        long shared = statusKilobytes(server, "RssShmem");
        long own = executableAnonKilobytes(server);
        return held = anon < 0 || shared < 0 || own < 0 ? -1 : anon + shared - own;
    };
#else
    const long limit = 10 * 1024;
    auto measure = [&] { return held = statusKilobytes(server, "VmRSS"); };
#endif
    EXPECT_TRUE(eventually([&] { return measure() >= 0 && held <= limit; }, 10s))
        << held << " kB while serving, " << limit << " kB allowed";
    EXPECT_EQ(desktop.paste("text/plain"), "peekaroo: " + shots[0] + "/shot.md");
}

}  // namespace
}  // namespace sway_testing
