// peekaroo mcp on an X11 desktop, driven by the official SDK's client
// (tests/mcp/point-client.mjs): the agent's point is answered by the drag
// the test makes on the screen, with and without the resident program.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop.hpp"

namespace {

using namespace std::chrono_literals;
using namespace x11_testing;
using testing_support::readFile;
using Json = nlohmann::json;

// One agent's call of point, under way while the test acts on the screen.
class AgentCall {
public:
    AgentCall(const Peekaroo& peekaroo, const Json& arguments, int abortAfterMs = 0,
              const std::string& tool = "point") {
        EnvChanges env = peekaroo.env();
        env.emplace_back("PEEKAROO_BINARY", PEEKAROO_BINARY);
        env.emplace_back("PEEKAROO_TOOL", tool);
        std::vector<std::string> argv = {"node", PEEKAROO_SOURCE_DIR "/tests/mcp/point-client.mjs",
                                         arguments.dump()};
        if (abortAfterMs > 0) argv.push_back(std::to_string(abortAfterMs));
        node_ = std::make_unique<Background>(argv, env, logs_.path());
    }
    // The tool's result, or {"error": ...} when the client said the call failed.
    Json result() {
        if (!node_->wait(60s)) return {{"error", "the client did not finish"}};
        const std::string out = readFile(logs_ / "node.out");
        Json parsed = Json::parse(out, nullptr, false);
        return parsed.is_discarded() ? Json{{"error", "no result: " + out + readFile(logs_ / "node.err")}}
                                     : parsed;
    }
    std::string err() const { return readFile(logs_ / "node.err"); }
    // The agent dies: its server's standard input closes.
    void kill() {
        node_->kill(SIGKILL);
        (void)node_->wait(10s);
    }

private:
    TempDir logs_;
    std::unique_ptr<Background> node_;
};

std::string allText(const Json& result) {
    std::string text;
    for (const Json& item : result.value("content", Json::array()))
        if (item.value("type", "") == "text") text += item.value("text", "") + "\n";
    return text;
}

int imageCount(const Json& result) {
    int count = 0;
    for (const Json& item : result.value("content", Json::array()))
        count += item.value("type", "") == "image" && !item.value("data", "").empty();
    return count;
}

// Red, green and blue of one pixel of a server image.
std::array<int, 3> screenColour(const std::vector<std::uint8_t>& image, int width, int x, int y) {
    const std::uint8_t* p = image.data() + (std::size_t(y) * std::size_t(width) + x) * 4;
    return {p[2], p[1], p[0]};
}

// The screen once the terminal has drawn itself: two looks alike.
std::vector<std::uint8_t> settledScreen(Desktop& desktop) {
    std::vector<std::uint8_t> last = desktop.screenImage();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        std::vector<std::uint8_t> now = desktop.screenImage();
        if (now == last) break;
        last = std::move(now);
    }
    return last;
}

// Whether a process of that command name runs with this home (the
// pointing child is "peekaroo-point"); other tests' run beside.
bool processNamed(const std::string& name, const std::string& home) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        if (readFile(entry.path() / "comm") != name + "\n") continue;
        const std::string environ = readFile(entry.path() / "environ");
        if (environ.find(std::string("HOME=") + home + '\0') != std::string::npos) return true;
    }
    return false;
}

// The drag answers the call: shot.md's text, the close-up and full.png as
// images, a folder like any shot's; the clipboard is not touched.
void pointAnswersWithTheDraggedShot(bool resident) {
    Desktop desktop;
    Peekaroo peekaroo(desktop);
    if (resident) {
        peekaroo.start();
        ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    }
    const auto before = settledScreen(desktop);
    AgentCall call(peekaroo, {{"question", "Show me the terminal"}});
    ASSERT_TRUE(desktop.waitOverlay(true)) << call.err();
    // The question's line, in its dark box low in the middle of the screen.
    EXPECT_TRUE(testing_support::eventually([&] {
        return screenColour(desktop.screenImage(), desktop.width(), desktop.width() / 2,
                            desktop.height() - 28) == std::array<int, 3>{20, 20, 20};
    })) << "the question is not on the screen";
    // Beside the resident its own overlay shows; without, a child's.
    EXPECT_EQ(processNamed("peekaroo-point", peekaroo.home()), !resident);
    peekaroo.drag(200, 200, 400, 300);
    const Json result = call.result();
    ASSERT_FALSE(result.contains("error")) << result.dump() << call.err();
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    EXPECT_TRUE(desktop.waitOverlay(false));

    const std::string text = allText(result);
    EXPECT_NE(text.find("- Region in full.png (pixels): x 200, y 200, w 200, h 100 of 1920x1080"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("- Window: " + terminalTitle), std::string::npos) << text;
    EXPECT_EQ(imageCount(result), 2) << text;

    const auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_NE(text.find(shots[0] + "/shot.md"), std::string::npos) << text;
    // The close-up holds the screen's own pixels: 40 of margin, then the
    // selection from (200, 200).
    EXPECT_EQ(pngPixel(shots[0] + "/crop.png", 40 + 10, 40 + 10),
              screenColour(before, desktop.width(), 210, 210));

    // The person's clipboard is theirs: no owner without the resident, and
    // the resident took nothing for the agent's shot.
    int status = 0;
    peekaroo.clipboard("UTF8_STRING", &status);
    EXPECT_NE(status, 0);
    if (resident) {
        EXPECT_EQ(peekaroo.calls("paplay").size(), 1u);
    }
}

TEST(AgentPoint, TheDragAnswersWithoutTheResidentProgram) {
    pointAnswersWithTheDraggedShot(false);
}

TEST(AgentPoint, TheDragAnswersBesideTheResidentProgram) {
    pointAnswersWithTheDraggedShot(true);
}

void escapeDeclinesAndCancellingTakesTheOverlayAway(bool resident) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop);
    if (resident) {
        peekaroo.start();
        ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    }
    {
        AgentCall call(peekaroo, {{"question", "Which one?"}});
        ASSERT_TRUE(desktop.waitOverlay(true)) << call.err();
        peekaroo.key("Escape");
        const Json result = call.result();
        EXPECT_FALSE(result.value("isError", false)) << result.dump();
        EXPECT_NE(allText(result).find("The person declined to point"), std::string::npos)
            << result.dump();
        EXPECT_TRUE(desktop.waitOverlay(false));
    }
    {
        AgentCall call(peekaroo, {{"question", "Which one?"}}, 4000);
        ASSERT_TRUE(desktop.waitOverlay(true)) << call.err();
        const Json result = call.result();
        EXPECT_TRUE(result.contains("error")) << result.dump();
        EXPECT_TRUE(desktop.waitOverlay(false));
    }
    {
        AgentCall call(peekaroo, {{"question", "Which one?"}, {"timeoutSeconds", 10}});
        ASSERT_TRUE(desktop.waitOverlay(true)) << call.err();
        const Json result = call.result();
        EXPECT_TRUE(result.value("isError", false)) << result.dump();
        EXPECT_NE(allText(result).find("did not point within 10 seconds"), std::string::npos)
            << result.dump();
        EXPECT_TRUE(desktop.waitOverlay(false));
    }
    EXPECT_TRUE(peekaroo.shots().empty());
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(peekaroo.shotFolder(), ignored))
        ADD_FAILURE() << "left behind: " << entry.path();
}

TEST(AgentPoint, EscapeDeclinesAndCancellingTakesTheOverlayAway) {
    escapeDeclinesAndCancellingTakesTheOverlayAway(false);
}

TEST(AgentPoint, EscapeDeclinesAndCancellingTakesTheOverlayAwayBesideTheResident) {
    escapeDeclinesAndCancellingTakesTheOverlayAway(true);
}

// Two agents at once: the second is told the person is already pointing,
// and the first still gets its drag. An agent that dies mid-request takes
// its overlay with it.
TEST(AgentPoint, ASecondAgentIsToldToWaitAndADyingOneTakesItsOverlayAway) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop);
    {
        AgentCall first(peekaroo, {{"question", "This one?"}});
        ASSERT_TRUE(desktop.waitOverlay(true)) << first.err();
        AgentCall second(peekaroo, {{"question", "Or that one?"}});
        const Json refused = second.result();
        EXPECT_TRUE(refused.value("isError", false)) << refused.dump() << second.err();
        EXPECT_NE(allText(refused).find("already pointing for another request"), std::string::npos)
            << refused.dump();
        EXPECT_TRUE(desktop.overlayShown());
        peekaroo.drag(300, 300, 500, 400);
        const Json answered = first.result();
        EXPECT_FALSE(answered.value("isError", false)) << answered.dump();
        EXPECT_EQ(imageCount(answered), 2) << answered.dump();
        EXPECT_EQ(peekaroo.shots().size(), 1u);
    }
    {
        AgentCall dying(peekaroo, {{"question", "Anything?"}});
        ASSERT_TRUE(desktop.waitOverlay(true)) << dying.err();
        dying.kill();
        EXPECT_TRUE(desktop.waitOverlay(false));
        EXPECT_EQ(peekaroo.shots().size(), 1u);
    }
}

// The resident's door: a socket only its user may open; another user who
// reaches it (a folder opened up by mistake) is shut out unheard, the user's
// own request is shown. Without the resident a child takes the shot.
TEST(AgentPoint, TheResidentsDoorIsItsUsersAlone) {
    Desktop desktop({.terminal = false});
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    const std::string door = peekaroo.runtime() + "/peekaroo-point.sock";
    struct stat st{};
    ASSERT_EQ(::lstat(door.c_str(), &st), 0) << peekaroo.err();
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(::chmod(peekaroo.home().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(peekaroo.runtime().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(door.c_str(), 0666), 0);
    const ProcessResult other = testing_support::runProgram(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DOOR_KNOCKER, door});
    EXPECT_EQ(other.out, "closed\n") << other.err;
    EXPECT_FALSE(desktop.overlayShown());

    {
        Background own({DOOR_KNOCKER, door, "--wait"});
        ASSERT_TRUE(desktop.waitOverlay(true)) << peekaroo.err();
        EXPECT_FALSE(processNamed("peekaroo-point", peekaroo.home()));
    }
    // The knocker gone, its overlay goes.
    EXPECT_TRUE(desktop.waitOverlay(false));
    EXPECT_TRUE(peekaroo.shots().empty());
}

// A marked-up point: two spots with a note each, the agent's question on
// the hint line all along.
TEST(AgentPoint, AMarkedUpPointAnswersWithBothNotes) {
    Desktop desktop;
    Peekaroo peekaroo(desktop);
    peekaroo.extraEnv = {{"LANG", "C.UTF-8"}};
    desktop.run({"setxkbmap", "us"});
    AgentCall call(peekaroo, {{"question", "Mark what is wrong"}, {"markup", true}});
    ASSERT_TRUE(desktop.waitOverlay(true)) << call.err();
    peekaroo.drag(400, 300, 200, 200);
    desktop.xdotool({"type", "--delay", "15", "the title"});
    desktop.xdotool({"key", "Return"});
    peekaroo.drag(800, 400, 1000, 500);
    desktop.xdotool({"type", "--delay", "15", "the gap"});
    desktop.xdotool({"key", "Return", "Return"});
    const Json result = call.result();
    ASSERT_FALSE(result.contains("error")) << result.dump() << call.err();
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    const std::string text = allText(result);
    EXPECT_NE(text.find("the title"), std::string::npos) << text;
    EXPECT_NE(text.find("the gap"), std::string::npos) << text;
    EXPECT_GE(imageCount(result), 3) << text;
    EXPECT_EQ(peekaroo.shots().size(), 1u);
}

// What the person took on their own reaches the agent without a paste.
TEST(AgentPoint, RecentShotsHoldsTheShotOfTheHotkey) {
    Desktop desktop;
    Peekaroo peekaroo(desktop);
    peekaroo.start();
    ASSERT_TRUE(peekaroo.waitReady()) << peekaroo.err();
    peekaroo.startShot();
    peekaroo.drag(200, 200, 400, 300);
    ASSERT_TRUE(peekaroo.waitCopied(1)) << peekaroo.err();
    const auto shots = peekaroo.shots();
    ASSERT_EQ(shots.size(), 1u);

    AgentCall call(peekaroo, Json::object(), 0, "recent_shots");
    const Json result = call.result();
    ASSERT_FALSE(result.contains("error")) << result.dump() << call.err();
    const std::string text = allText(result);
    EXPECT_NE(text.find("x 200, y 200, w 200, h 100"), std::string::npos) << text;
    EXPECT_NE(text.find(terminalTitle), std::string::npos) << text;
    EXPECT_EQ(imageCount(result), 2) << text;
}

}  // namespace
