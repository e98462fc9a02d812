// The window under a point from sway's and Hyprland's IPC replies, and a
// stand-in Hyprland socket for the asking itself.
#include "wayland/windows.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support.hpp"

namespace {

using Json = nlohmann::json;
using peekaroo::wayland::hyprlandWindowAt;
using peekaroo::wayland::LayoutPoint;
using peekaroo::wayland::NamedWindow;
using peekaroo::wayland::swayWindowAt;
using peekaroo::wayland::windowAt;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string describe(const std::optional<NamedWindow>& w) {
    return w ? w->app + " | " + w->title : "none";
}

// "untold" where the compositor did not answer: the shot then says that it
// cannot tell, not that nothing is there.
std::string describe(const peekaroo::wayland::WindowAnswer& a) {
    return a.told ? describe(a.window) : "untold";
}

// The empty child lists are spelled Json::array() because an empty brace list would not make a
// JSON array.
Json swayView(std::string appId, std::string title, int x, int y, int w, int h,
              bool visible = true) {
    return {{"type", "con"},
            {"name", title},
            {"app_id", appId},
            {"shell", "xdg_shell"},
            {"visible", visible},
            {"fullscreen_mode", 0},
            {"rect", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}},
            {"nodes", Json::array()},
            {"floating_nodes", Json::array()}};
}

// Two outputs side by side; on the first a tiled pair, a floating window
// over the left one and a hidden tab; on the second an Xwayland window.
Json swayTree() {
    // The newline in the title is deliberate: the test expects "Calc ulator", a space in its
    // place. With app_id null the name has to come from window_properties, and the expected
    // "XCalc" is the class, not the instance.
    Json xwayland = swayView("", "Calc\nulator", 1920, 0, 1280, 1024);
    xwayland["app_id"] = nullptr;
    xwayland["shell"] = "xwayland";
    xwayland["window_properties"] = {{"class", "XCalc"}, {"instance", "xcalc"}};
    Json workspace1 = {{"type", "workspace"},
                       {"name", "1"},
                       {"rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
                       {"nodes",
                        {swayView("left", "Left", 0, 0, 960, 1080),
                         swayView("right", "Right", 960, 0, 960, 1080),
                         swayView("tab", "Hidden", 960, 0, 960, 1080, false)}},
                       {"floating_nodes", {swayView("float", "Float", 100, 100, 300, 200)}}};
    // This view is marked visible and covers the whole first output, yet no case expects it: what
    // lies under the output named __i3 must not be found.
    Json scratch = {{"type", "output"},
                    {"name", "__i3"},
                    {"nodes", {swayView("scratch", "Scratch", 0, 0, 1920, 1080, true)}}};
    return {{"type", "root"},
            {"nodes",
             {scratch,
              {{"type", "output"}, {"name", "X11-1"}, {"nodes", {workspace1}}},
              {{"type", "output"},
               {"name", "X11-2"},
               {"nodes", {{{"type", "workspace"}, {"nodes", {xwayland}}}}}}}}};
}

// The hidden tab has the same rectangle as "right" and stands after it, so (1500, 500) fails if
// visibility is ignored. (150, 150) lies in both the left tile and the floating window, which
// spans 100 to 400 by 100 to 300. The second output's window ends at 1920 + 1280 = 3200, so x =
// 3300 is past it.
TEST(SwayTree, TopmostVisibleWindowUnderThePoint) {
    const Json tree = swayTree();
    const struct {
        LayoutPoint at;
        std::string want;
    } cases[] = {
        {{500, 500}, "left | Left"},        {{1500, 500}, "right | Right"},
        {{150, 150}, "float | Float"},      {{2000, 10}, "XCalc | Calc ulator"},
        {{3300, 10}, "none"},               {{-5, 10}, "none"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(swayWindowAt(tree, c.at)), c.want) << c.at.x << "," << c.at.y;

    // A copy in which "right" is fullscreen over its output. Index 1 is X11-1, because __i3 comes
    // first. The point (150, 150) gave the floating window before; now the fullscreen one must win
    // over it.
    Json full = tree;
    Json& ws = full["nodes"][1]["nodes"][0];
    ws["nodes"][1]["fullscreen_mode"] = 1;
    ws["nodes"][1]["rect"] = {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}};
    EXPECT_EQ(describe(swayWindowAt(full, {150, 150})), "right | Right");

    // A reply nested past any desktop's depth ends the walk, not the stack.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += R"({"nodes": [)";
    // The innermost view is visible and covers (1, 1), so a walk that got that far would have
    // something to find.
    deep += swayView("deep", "Deep", 0, 0, 100, 100).dump();
    for (int i = 0; i < 200000; ++i) deep += "]}";
    EXPECT_EQ(describe(swayWindowAt(Json::parse(deep), {1, 1})), "none");

    // Wrong types at successive depths: the root, the child list, the rectangle, and then the
    // app_id and a coordinate. They must give "none" without an exception, which would fail the
    // test.
    for (const char* odd : {"null", "[]", R"({"nodes": 5})", R"({"nodes": [{"rect": "x"}]})",
                            R"({"nodes": [{"app_id": 1, "visible": true, "rect": {"x": "0"}}]})"})
        EXPECT_EQ(describe(swayWindowAt(Json::parse(odd), {1, 1})), "none") << odd;
}

// The first monitor is 3840x2160 pixels at scale 2, hence 1920x1080 in layout units, which is why
// the second starts at x = 1920. That one is turned by a quarter, so it covers 1080x1920 units,
// from x = 1920 to 3000. It also shows special workspace -98 on top of its ordinary workspace 2.
Json monitors() {
    return Json::parse(R"([
      {"id": 0, "name": "DP-1", "x": 0, "y": 0, "width": 3840, "height": 2160, "scale": 2.0,
       "transform": 0, "activeWorkspace": {"id": 1, "name": "1"},
       "specialWorkspace": {"id": 0, "name": ""}},
      {"id": 1, "name": "HDMI-A-1", "x": 1920, "y": 0, "width": 1920, "height": 1080,
       "scale": 1.0, "transform": 1, "activeWorkspace": {"id": 2, "name": "2"},
       "specialWorkspace": {"id": -98, "name": "special:magic"}}
    ])");
}

// The address is the same for every client made here, so it cannot tell two of them apart.
Json client(std::string cls, std::string title, int x, int y, int w, int h, int workspace,
            int history, Json more = Json::object()) {
    Json c = {{"address", "0x1"}, {"mapped", true},     {"hidden", false},
              {"at", {x, y}},     {"size", {w, h}},      {"workspace", {{"id", workspace}}},
              {"floating", false}, {"monitor", 0},       {"class", cls},
              {"title", title},   {"xwayland", false},   {"pinned", false},
              {"fullscreen", 0},  {"focusHistoryID", history}};
    // Keys in `more` replace the defaults above, so a caller names just the fields that differ.
    c.update(more);
    return c;
}

// "elsewhere" and "gone" have the lowest focusHistoryID and span the first monitor, so they would
// surface if the workspace or the mapped flag were ignored. Workspace 3 is not shown on either
// monitor.
Json clients() {
    return {client("kitty", "~/src", 0, 0, 960, 1080, 1, 2),
            client("firefox", "Docs", 960, 0, 960, 1080, 1, 1),
            client("pavucontrol", "Volume", 900, 400, 200, 200, 1, 3, {{"floating", true}}),
            client("elsewhere", "Other workspace", 0, 0, 1920, 1080, 3, 0),
            client("gone", "Unmapped", 0, 0, 1920, 1080, 1, 0, {{"mapped", false}}),
            client("tall", "Turned", 1920, 0, 1080, 1920, 2, 4, {{"monitor", 1}}),
            client("magic", "Scratch", 2000, 1500, 500, 300, -98, 5, {{"monitor", 1}})};
}

// At (950, 450) the floating window beats kitty although kitty has the lower focusHistoryID.
// (2500, 1800) is exactly the far corner of "magic" (2000 + 500, 1500 + 300), so it belongs to
// "tall" beneath; it is also below y = 1080, where the second monitor would end if its turn were
// ignored. (2500, 2000) is past the turned height of 1920.
TEST(HyprlandClients, TopmostVisibleWindowUnderThePoint) {
    const struct {
        LayoutPoint at;
        std::string want;
    } cases[] = {
        {{100, 100}, "kitty | ~/src"},     {{1500, 100}, "firefox | Docs"},
        {{950, 450}, "pavucontrol | Volume"}, {{2500, 1800}, "tall | Turned"},
        {{2100, 1600}, "magic | Scratch"}, {{2500, 2000}, "none"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(hyprlandWindowAt(clients(), monitors(), c.at)), c.want)
            << c.at.x << "," << c.at.y;

    // Firefox now fills the first monitor, and at (950, 450) it must win over the floating window
    // that the table above found there.
    Json full = clients();
    full[1]["fullscreen"] = 2;  // the newer numeric form
    full[1]["at"] = {0, 0};
    full[1]["size"] = {1920, 1080};
    EXPECT_EQ(describe(hyprlandWindowAt(full, monitors(), {950, 450})), "firefox | Docs");
    // An object where the client list should be, then a list with broken entries: both count as no
    // window.
    EXPECT_EQ(describe(hyprlandWindowAt(Json::object(), monitors(), {1, 1})), "none");
    EXPECT_EQ(describe(hyprlandWindowAt(Json::parse(R"([{"at": "x"}, 5])"), monitors(), {1, 1})),
              "none");

    // A transform no monitor can have (no int holds it) turns nothing.
    Json odd = monitors();
    // This monitor's transform was 0, so ignoring the value leaves its size as it was and kitty is
    // still found.
    odd[0]["transform"] = 1e300;
    EXPECT_EQ(describe(hyprlandWindowAt(clients(), odd, {100, 100})), "kitty | ~/src");
}

// Hyprland's request socket: one request a connection, the reply, then the
// end. `delay` holds every reply back that long.
class StandInHyprland {
public:
    StandInHyprland(const std::string& runtime, std::map<std::string, std::string> replies,
                    std::chrono::milliseconds delay = {})
        : replies_(std::move(replies)), delay_(delay) {
        std::string folder = runtime + "/hypr/sig";
        ::mkdir((runtime + "/hypr").c_str(), 0700);
        ::mkdir(folder.c_str(), 0700);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = folder + "/.socket.sock";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        // Started last, once the socket listens: a client may connect as soon as the constructor
        // returns, even before the thread reaches accept4.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes the blocked accept4 fail, which ends serve(). The descriptor is closed
    // after the join, so the thread cannot be left using a number that has been given to something
    // else. A request still being held back by delay_ is waited out here.
    ~StandInHyprland() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::vector<std::string> requests;

private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buffer[256];
            ssize_t n = ::read(c, buffer, sizeof buffer);
            std::string request(buffer, n > 0 ? std::size_t(n) : 0);
            // Noted before the reply goes out, so a caller that has its answer finds its request
            // in the list.
            requests.push_back(request);
            std::this_thread::sleep_for(delay_);
            // An unlisted request gets text that is not JSON. MSG_NOSIGNAL matters because a
            // client that gave up has closed its end, and the SIGPIPE would otherwise kill the
            // whole test program.
            std::string reply = replies_.count(request) ? replies_[request] : "unknown request";
            (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    std::map<std::string, std::string> replies_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::thread thread_;
};

TEST(HyprlandSocket, AsksClientsAndMonitorsAndGivesUpOnSilence) {
    TempDir runtime;
    // SWAYSOCK is cleared so that a sway session the tests happen to run under plays no part.
    ScopedEnv env{{"SWAYSOCK", std::nullopt},
                  {"XDG_RUNTIME_DIR", runtime.path()},
                  {"HYPRLAND_INSTANCE_SIGNATURE", "sig"}};
    // Larger than one read, to be read to its end.
    Json many = clients();
    // The titles alone come to 400 * 40 = 16000 bytes. The fillers sit at (5000, 5000), away from
    // the points asked about.
    for (int i = 0; i < 400; ++i)
        many.push_back(client("filler", std::string(40, 'x'), 5000, 5000, 1, 1, 1, 99));
    {
        StandInHyprland hyprland(runtime.path(),
                                 {{"j/clients", many.dump()}, {"j/monitors", monitors().dump()}});
        EXPECT_EQ(describe(windowAt({1500, 100}, std::chrono::seconds(5))), "firefox | Docs");
        // Exactly two requests, clients first, each on its own connection.
        EXPECT_EQ(hyprland.requests, (std::vector<std::string>{"j/clients", "j/monitors"}));
        // The bare desktop: told, and nothing there.
        EXPECT_EQ(describe(windowAt({2500, 2000}, std::chrono::seconds(5))), "none");
    }
    {
        StandInHyprland slow(runtime.path(),
                             {{"j/clients", clients().dump()}, {"j/monitors", monitors().dump()}},
                             std::chrono::seconds(2));
        // Given up long before the answer would come.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(describe(windowAt({1500, 100}, std::chrono::milliseconds(50))), "untold");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    {
        // A reply past any desktop's size is a fault, not waited for to its end.
        Json huge = clients();
        // The title alone is 17 MiB. Firefox comes earlier in the same reply and would match the
        // point, so "untold" means the reply was refused as a whole.
        huge.push_back(client("filler", std::string(17 << 20, 'x'), 5000, 5000, 1, 1, 1, 99));
        StandInHyprland flooding(runtime.path(), {{"j/clients", huge.dump()},
                                                  {"j/monitors", monitors().dump()}});
        EXPECT_EQ(describe(windowAt({1500, 100}, std::chrono::seconds(5))), "untold");
    }
    {
        StandInHyprland broken(runtime.path(), {{"j/clients", "{oops"}});
        EXPECT_EQ(describe(windowAt({1500, 100})), "untold");
    }
    ::unlink((runtime.path() + "/hypr/sig/.socket.sock").c_str());
    EXPECT_EQ(describe(windowAt({1500, 100})), "untold");  // no compositor there
}

}  // namespace
