// The built program against the scripted compositor: what it asks of the
// compositor, what its overlay shows commit by commit, what it writes and
// says, and how it serves and gives up the clipboard.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spng.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "portal_support.hpp"
#include "render/render.hpp"
#include "scripted_compositor.hpp"
#include <xkbcommon/xkbcommon.h>
#include "marked_pictures.hpp"
#include "support.hpp"

namespace {

using namespace wayland_testing;
using namespace std::chrono_literals;
using testing_support::Background;
using testing_support::EnvChanges;
using testing_support::eventually;
using testing_support::readFile;
using testing_support::StandIns;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::colourArea;
using portal_testing::PortalScript;
using portal_testing::PrivateBus;
using portal_testing::StandInPortal;
namespace fs = std::filesystem;

const std::string socketName = "wayland-scripted";
const std::string copiedBody = "Copied. Paste it into the chat.";
const std::string captureTitle = "Peekaroo could not take the picture";
// The tests run without a session bus, so the desktop is never asked.
const std::string portalPrefix =
    "Peekaroo: no desktop bus, so there is no way to ask for a picture: ";

std::string screencopyLine(const std::string& cause) {
    return "Peekaroo: the compositor's own screen copy did not work (" + cause +
           "), asking the desktop instead";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// ---- pictures

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    Box grown(int n) const { return empty() ? Box{} : Box{x0 - n, y0 - n, x1 + n, y1 + n}; }
    Box clipped(int w, int h) const {
        Box b{std::max(x0, 0), std::max(y0, 0), std::min(x1, w), std::min(y1, h)};
        return b.empty() ? Box{} : b;
    }
};

Box span(int ax, int ay, int bx, int by) {
    return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

Rgb dim(Rgb c, int keep) {
    return {std::uint8_t(c.r * keep / 100), std::uint8_t(c.g * keep / 100),
            std::uint8_t(c.b * keep / 100)};
}

const Rgb outline = {255, 45, 85};

// The colour of a picture's pixel (x, y).
using Source = std::function<Rgb(int x, int y)>;
Source patternOf(int output) {
    return [output](int x, int y) { return patternPixel(output, x, y); };
}

// What the overlay must show for one selection: blue, green, red, 255.
std::vector<std::uint8_t> overlayPicture(const Source& source, int w, int h, Box selection) {
    Box sel = selection.clipped(w, h);
    Box band = sel.grown(3).clipped(w, h);
    std::vector<std::uint8_t> out(std::size_t(w) * std::size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Rgb c = source(x, y);
            if (sel.contains(x, y)) {
            } else if (band.contains(x, y)) {
                c = outline;
            } else {
                c = dim(c, 82);
            }
            std::uint8_t* p = &out[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    return out;
}

std::vector<std::uint8_t> overlayPicture(int output, int w, int h, Box selection) {
    return overlayPicture(patternOf(output), w, h, selection);
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    Rgb at(int x, int y) const {
        const std::uint8_t* p = &rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
        return {p[0], p[1], p[2]};
    }
};

std::optional<Decoded> decodePng(const std::string& path) {
    std::string data = readFile(path);
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return std::nullopt;
    Decoded d;
    spng_ihdr ihdr{};
    std::size_t size = 0;
    bool ok = spng_set_png_buffer(ctx, data.data(), data.size()) == 0 &&
              spng_get_ihdr(ctx, &ihdr) == 0 &&
              spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
    if (ok) {
        d.width = int(ihdr.width);
        d.height = int(ihdr.height);
        d.rgba.resize(size);
        ok = spng_decode_image(ctx, d.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
    }
    spng_ctx_free(ctx);
    if (!ok) return std::nullopt;
    return d;
}

// Counts the pixels of `picture` that differ from what `expected` says.
template <class Expected>
int mismatches(const Decoded& picture, Expected expected, std::string* first) {
    int bad = 0;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            Rgb want = expected(x, y), got = picture.at(x, y);
            if (want == got) continue;
            if (bad++ == 0 && first)
                *first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                         std::to_string(got.r) + "," + std::to_string(got.g) + "," +
                         std::to_string(got.b) + ", expected " + std::to_string(want.r) + "," +
                         std::to_string(want.g) + "," + std::to_string(want.b);
        }
    return bad;
}

// full.png of a screen up to 2000 pixels wide: the pattern, dimmed outside
// the selection, with a 4-pixel frame.
void expectFull(const std::string& path, const Source& source, int w, int h, Box sel) {
    auto full = decodePng(path);
    ASSERT_TRUE(full) << path;
    ASSERT_EQ(full->width, w);
    ASSERT_EQ(full->height, h);
    Box band = sel.grown(4).clipped(w, h);
    std::string first;
    EXPECT_EQ(mismatches(
                  *full,
                  [&](int x, int y) {
                      Rgb c = source(x, y);
                      if (sel.contains(x, y)) return c;
                      if (band.contains(x, y)) return outline;
                      return dim(c, 65);
                  },
                  &first),
              0)
        << "full.png: " << first;
}

// crop.png: the selection with its margin, undimmed, with a 3-pixel frame.
void expectCrop(const std::string& path, const Source& source, int w, int h, Box sel) {
    auto crop = decodePng(path);
    ASSERT_TRUE(crop) << path;
    int margin = std::max(std::max(sel.x1 - sel.x0, sel.y1 - sel.y0) * 15 / 100, 40);
    Box area = sel.grown(margin).clipped(w, h);
    ASSERT_EQ(crop->width, area.x1 - area.x0);
    ASSERT_EQ(crop->height, area.y1 - area.y0);
    Box inner{sel.x0 - area.x0, sel.y0 - area.y0, sel.x1 - area.x0, sel.y1 - area.y0};
    Box band = inner.grown(3);
    std::string first;
    EXPECT_EQ(mismatches(
                  *crop,
                  [&](int x, int y) {
                      if (!inner.contains(x, y) && band.contains(x, y)) return outline;
                      return source(x + area.x0, y + area.y0);
                  },
                  &first),
              0)
        << "crop.png: " << first;
}

void expectFull(const std::string& path, int output, int w, int h, Box sel) {
    expectFull(path, patternOf(output), w, h, sel);
}
void expectCrop(const std::string& path, int output, int w, int h, Box sel) {
    expectCrop(path, patternOf(output), w, h, sel);
}

// ---- the program against the compositor

class ScriptedTest : public ::testing::Test {
protected:
    ScriptedTest() : standIns{"notify-send", "paplay", "pw-play", "aplay"} {
        fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        fs::create_directories(tmp());
        // wl-copy keeps what it was given; the rename marks it complete.
        std::string args = home / "wl-copy.args", part = home / "wl-copy.part",
                    in = home / "wl-copy.in";
        std::string script = "#!/bin/sh\necho \"$#\" > '" + args + "'\n";
        script += "/bin/cat > '" + part + "'\n";
        script += "/bin/mv '" + part + "' '" + in + "'\n";
        writeFile(standIns.bin() + "/wl-copy", script, 0755);
    }
    ~ScriptedTest() override {
        program.reset();  // before the compositor it talks to
        endServers();
        compositor.reset();
    }

    void endServers() const {
        while (pid_t left = server()) ::kill(left, SIGKILL);
    }

    // The part of a run that serves the clipboard after the command has
    // returned; 0 when there is none.
    pid_t server() const {
        return testing_support::findProcess(PEEKAROO_BINARY, "HOME=" + home.path()).value_or(0);
    }

    std::string runtime() const { return home / "run"; }
    std::string tmp() const { return home / "tmp"; }
    std::string shotRoot() const { return home / ".peekaroos"; }

    // Back to no program, no compositor, no shots and empty logs, for the
    // next case of a table.
    void freshCase() {
        program.reset();
        endServers();
        compositor.reset();
        writeFile(standIns.log(), "");
        writeFile(home / "peekaroo.err", "");
        std::error_code ec;
        fs::remove_all(shotRoot(), ec);
    }

    void serve(CompositorOptions options) {
        compositor =
            std::make_unique<ScriptedCompositor>(std::move(options), runtime() + "/" + socketName);
    }

    EnvChanges env() const {
        return {{"WAYLAND_DISPLAY", socketName},
                {"XDG_RUNTIME_DIR", runtime()},
                {"HOME", home.path()},
                {"XDG_CONFIG_HOME", home / ".config"},
                {"TMPDIR", tmp()},
                {"PATH", standIns.bin() + ":/usr/bin:/bin"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"},
                {"XDG_SESSION_TYPE", std::nullopt},
                {"DISPLAY", std::nullopt}};
    }

    void launch() {
        std::vector<std::string> argv{PEEKAROO_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        program = std::make_unique<Background>(argv, env(), home.path());
    }

    // Runs the program to its end; -1 when it is still running after `limit`.
    int runToEnd(std::chrono::milliseconds limit = 20s) {
        launch();
        return program->wait(limit).value_or(-1);
    }

    std::vector<std::string> errLines() const { return lines(readFile(home / "peekaroo.err")); }

    std::vector<std::vector<std::string>> notifications() const {
        return standIns.calls("notify-send");
    }
    // "-a Peekaroo -t 2500 TITLE BODY" as one call of the stand-in.
    static std::vector<std::string> notification(const std::string& title,
                                                 const std::string& body) {
        return testing_support::notifyCall(title, body, body == "Copied. Paste it into the chat.");
    }

    std::vector<std::string> shots() const { return testing_support::shotFolders(shotRoot()); }

    // The commits of the first overlay surface, layer or toplevel.
    std::vector<Commit> overlayCommits() const {
        Records r = compositor->records();
        std::uint32_t surface = !r.layers.empty()      ? r.layers[0].surface
                                : !r.toplevels.empty() ? r.toplevels[0].surface
                                                       : 0;
        std::vector<Commit> result;
        for (auto& c : r.commits)
            if (c.surface == surface) result.push_back(std::move(c));
        return result;
    }

    // Descriptors of a process, beyond 0 to 2, that a child would inherit.
    static std::vector<std::string> inheritableFds(const std::string& pid) {
        std::vector<std::string> result;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
            std::string name = entry.path().filename().string();
            if (std::stoi(name) <= 2) continue;
            std::string info = readFile("/proc/" + pid + "/fdinfo/" + name);
            std::size_t at = info.find("flags:");
            if (at == std::string::npos) continue;
            if (!(std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC)) result.push_back(name);
        }
        std::sort(result.begin(), result.end());
        return result;
    }

    // What the program opened without close-on-exec: its inheritable
    // descriptors that it did not itself inherit from the test.
    std::vector<std::string> leakedFds(pid_t pid) const {
        std::vector<std::string> ours = inheritableFds("self");
        std::vector<std::string> result;
        for (const std::string& fd : inheritableFds(std::to_string(pid)))
            if (!std::binary_search(ours.begin(), ours.end(), fd)) result.push_back(fd);
        return result;
    }

    bool keymapOpen(pid_t pid) const {
        std::error_code ec;
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            std::string target = fs::read_symlink(entry.path(), ec).string();
            if (target.find("memfd:keymap") != std::string::npos) return true;
        }
        return false;
    }

    TempDir home;
    StandIns standIns;
    std::vector<std::string> args;  // after the program's name
    std::unique_ptr<ScriptedCompositor> compositor;
    std::unique_ptr<Background> program;
};

// ---- start-up failures

TEST_F(ScriptedTest, MissingPiecesEndTheRunBeforeAnyPicture) {
    struct Case {
        const char* what;
        void (*change)(CompositorOptions&);
        std::string message;
    };
    const Case cases[] = {
        {"seat without a pointer", [](CompositorOptions& o) { o.seatCapabilities = 2; },
         "no mouse or touchpad was offered, so there is nothing to drag with"},
        {"no seat at all", [](CompositorOptions& o) { o.seat.reset(); },
         "no mouse or touchpad was offered, so there is nothing to drag with"},
        {"neither shell",
         [](CompositorOptions& o) {
             o.layerShell.reset();
             o.xdgWmBase.reset();
         },
         "this compositor has neither layer-shell nor xdg-shell, so there is nowhere to draw"},
        {"no wl_shm", [](CompositorOptions& o) { o.shm.reset(); },
         "this compositor is missing wl_compositor or wl_shm"},
        {"no wl_compositor", [](CompositorOptions& o) { o.compositor.reset(); },
         "this compositor is missing wl_compositor or wl_shm"},
        {"no outputs", [](CompositorOptions& o) { o.outputs.clear(); },
         "the compositor named no screens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        CompositorOptions options;
        c.change(options);
        serve(options);
        EXPECT_EQ(runToEnd(), 1);
        EXPECT_EQ(errLines(), std::vector<std::string>{"Peekaroo: " + c.message});
        ASSERT_TRUE(standIns.waitForCalls(1));
        EXPECT_EQ(notifications(),
                  std::vector<std::vector<std::string>>{notification("Peekaroo", c.message)});
        Records r = compositor->records();
        EXPECT_EQ(r.framesCaptured, 0);
        EXPECT_TRUE(r.layers.empty() && r.toplevels.empty());
    }
}

// A shot that could not be kept is refused before the overlay, not found
// out after the drag. (A read-only folder has its own case in the store's
// tests: permission bits do not stop root.)
TEST_F(ScriptedTest, AShotFolderThatCannotBeMadeIsSaidBeforeAnyOverlay) {
    CompositorOptions options;
    options.input = dragScript(20, 30, {{60, 50}});
    serve(options);
    writeFile(shotRoot(), "a file where the shots go");
    EXPECT_EQ(runToEnd(), 1);
    const std::string message =
        "could not make the shot folder: mkdir " + shotRoot() + ": Not a directory";
    EXPECT_EQ(errLines(), std::vector<std::string>{"Peekaroo: " + message});
    ASSERT_TRUE(standIns.waitForCalls(1));
    EXPECT_EQ(notifications(),
              std::vector<std::vector<std::string>>{notification("Peekaroo", message)});
    Records r = compositor->records();
    EXPECT_EQ(r.framesCaptured, 0);
    EXPECT_TRUE(r.layers.empty() && r.toplevels.empty());
    EXPECT_EQ(r.selections, 0);
}

TEST_F(ScriptedTest, ScreencopyThatDoesNotWorkFallsBackToTheDesktop) {
    struct Case {
        const char* what;
        ScreencopyBehaviour how;
        std::string cause;  // empty: no screencopy offered at all
        int copies;
    };
    const Case cases[] = {
        {"failed", {ScreencopyBehaviour::failed}, "the compositor refused to copy the screen", 1},
        {"width 0",
         {ScreencopyBehaviour::zeroWidth},
         "the compositor offered no picture for a screen",
         0},
        {"XRGB2101010",
         {ScreencopyBehaviour::normal, formatXRGB2101010},
         "the compositor used a picture format Peekaroo does not know (808669784)",
         1},
        {"rows shorter than the picture",
         {ScreencopyBehaviour::normal, formatXRGB8888, 4},
         "the compositor offered no picture for a screen",
         0},
        {"rows longer than any screen's",
         {ScreencopyBehaviour::normal, formatXRGB8888, 0xFFFFFFF0u},
         "the compositor offered no picture for a screen",
         0},
        {"no screencopy", {}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        CompositorOptions options;
        options.outputs[0].screencopy = c.how;
        if (c.cause.empty()) options.screencopy.reset();
        serve(options);
        EXPECT_EQ(runToEnd(), 1);
        std::vector<std::string> err = errLines();
        std::size_t portal = c.cause.empty() ? 0 : 1;
        ASSERT_EQ(err.size(), portal + 1);
        if (portal) {
            EXPECT_EQ(err[0], screencopyLine(c.cause));
        }
        EXPECT_TRUE(err[portal].starts_with(portalPrefix)) << err[portal];
        ASSERT_TRUE(standIns.waitForCalls(1));
        EXPECT_EQ(notifications(), std::vector<std::vector<std::string>>{
                                       notification(captureTitle, err[portal].substr(10))});
        Records r = compositor->records();
        EXPECT_EQ(r.framesCopied, c.copies);
        EXPECT_EQ(r.framesDestroyed, 0);  // only a frame that ended with ready
        EXPECT_TRUE(r.layers.empty());
    }
}

TEST_F(ScriptedTest, ALibsystemdWithoutSdBusIsNamedAndNothingCrashes) {
    // sd-bus is looked up only when the desktop is to be asked.
    CompositorOptions options;
    options.screencopy.reset();
    serve(options);
    EnvChanges changes = env();
    changes.emplace_back("LD_LIBRARY_PATH", NO_SDBUS_DIR);
    program = std::make_unique<Background>(std::vector<std::string>{PEEKAROO_BINARY}, changes,
                                            home.path());
    EXPECT_EQ(program->wait(20s).value_or(-1), 1);
    std::vector<std::string> err = errLines();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_TRUE(err[0].starts_with(portalPrefix)) << err[0];
    EXPECT_NE(err[0].find("sd_bus_open_user"), std::string::npos) << err[0];
}

TEST_F(ScriptedTest, AMissingTextEngineIsNamedAndTheShotIsWhole) {
    CompositorOptions options;
    options.input = dragScript(20, 30, {{60, 50}});
    serve(options);
    EnvChanges changes = env();
    changes.emplace_back("LD_LIBRARY_PATH", NO_TESSERACT_DIR);
    program = std::make_unique<Background>(std::vector<std::string>{PEEKAROO_BINARY}, changes,
                                            home.path());
    // Said before the command returns, while its standard error is the
    // caller's; the shot is written and served as without the setting.
    EXPECT_EQ(program->wait(20s).value_or(-1), 0);
    EXPECT_EQ(errLines(), std::vector<std::string>{
                              "Peekaroo: cannot read the text in the close-up: install libtesseract5"});
    EXPECT_GT(server(), 0);
    std::vector<std::string> folders = shots();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(readFile(folders[0] + "/shot.md").find("Text in the close-up"), std::string::npos);
    EXPECT_EQ(notifications(),
              std::vector<std::vector<std::string>>{notification("Peekaroo", copiedBody)});
}

TEST_F(ScriptedTest, ACopyNeverAnsweredEndsAfterFiveSeconds) {
    CompositorOptions options;
    options.outputs[0].screencopy.kind = ScreencopyBehaviour::neverAnswer;
    serve(options);
    auto started = std::chrono::steady_clock::now();
    launch();
    ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.framesCopied == 1; }));
    auto copied = std::chrono::steady_clock::now();
    ASSERT_EQ(program->wait(20s).value_or(-1), 1);
    auto ended = std::chrono::steady_clock::now();
    EXPECT_GE(ended - copied, 4800ms);
    EXPECT_LT(ended - started, 9s);
    std::vector<std::string> err = errLines();
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0], screencopyLine("the compositor did not hand over the picture in time"));
    EXPECT_TRUE(err[1].starts_with(portalPrefix)) << err[1];
}

// ---- what no compositor can mean

// A keymap announced larger than its file, which ends on a page boundary
// without the NUL that ends a keymap's text: read past the file's end, the
// run would die at the first key, and a marked-up one as soon as its
// overlay shows. It is not believed, and the key labelled Esc cancels.
TEST_F(ScriptedTest, AKeymapLargerThanItsFileIsNotRead) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    for (const bool markup : {false, true}) {
        SCOPED_TRACE(markup ? "marked up" : "one shot");
        freshCase();
        CompositorOptions options;
        options.keymap = std::string(page, ' ');
        options.keymapSize = std::uint32_t(3 * page);
        options.input = {{InputStep::enter, 20, 30}, {InputStep::key, 0, 0, keyEscape}};
        serve(options);
        args = markup ? std::vector<std::string>{"--markup"} : std::vector<std::string>{};
        EXPECT_EQ(runToEnd(), 0);
        EXPECT_EQ(errLines(), std::vector<std::string>{});
        EXPECT_TRUE(compositor->records().inputDone);
        EXPECT_TRUE(shots().empty());
    }
}

// A screen of a size, scale or place no output has is left out with a line
// that names it, and the others are shot as ever: nothing made for it, no
// picture asked of it. When no screen is left the run fails before any
// picture is asked for.
TEST_F(ScriptedTest, AScreenNoOutputCanBeIsLeftOutAndTheOthersAreShot) {
    struct Case {
        const char* what;
        void (*change)(CompositorOptions&);
        std::string told;  // what the line says after "screen 2"
    };
    const Case cases[] = {
        {"negative mode", [](CompositorOptions& o) { o.outputs[1].width = o.outputs[1].height = -5; },
         "a mode of -5x-5 pixels"},
        {"zero mode", [](CompositorOptions& o) { o.outputs[1].width = 0; },
         "a mode of 0x120 pixels"},
        {"huge mode",
         [](CompositorOptions& o) { o.outputs[1].width = o.outputs[1].height = 100000; },
         "a mode of 100000x100000 pixels"},
        {"scale 0", [](CompositorOptions& o) { o.outputs[1].scale = 0; }, "a scale of 0"},
        {"negative scale", [](CompositorOptions& o) { o.outputs[1].scale = -2; }, "a scale of -2"},
        {"huge scale", [](CompositorOptions& o) { o.outputs[1].scale = 1000; }, "a scale of 1000"},
        {"far position", [](CompositorOptions& o) { o.outputs[1].x = INT32_MAX; },
         "a position of 2147483647, 0"},
        {"negative logical size",
         [](CompositorOptions& o) {
             o.xdgOutputManager = 3;
             o.outputs[1].logical = Rect{160, 0, -5, 120};
         },
         "(SCRIPTED-2) a logical size of -5x120"},
        {"huge logical size",
         [](CompositorOptions& o) {
             o.xdgOutputManager = 3;
             o.outputs[1].logical = Rect{160, 0, 160, 100000};
         },
         "(SCRIPTED-2) a logical size of 160x100000"},
    };
    const Box sel = span(20, 30, 60, 50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        CompositorOptions options;
        options.outputs = {OutputOptions{}, OutputOptions{}};
        options.outputs[1].x = 160;
        options.input = dragScript(20, 30, {{60, 50}});
        c.change(options);
        serve(options);
        EXPECT_EQ(runToEnd(), 0);
        EXPECT_EQ(errLines(),
                  std::vector<std::string>{"Peekaroo: the compositor gave screen 2 " + c.told +
                                           ", so that screen is left out"});
        Records r = compositor->records();
        EXPECT_EQ(r.framesCaptured, 1);
        // Every case is judged, whatever an earlier one did.
        EXPECT_EQ(r.layers.size(), 1u);
        if (!r.layers.empty()) {
            EXPECT_EQ(r.layers[0].width, 160u);
            EXPECT_EQ(r.layers[0].height, 120u);
        }
        for (const auto& [surface, scale] : r.bufferScale) EXPECT_EQ(scale, 1);
        std::vector<std::string> folders = shots();
        EXPECT_EQ(folders.size(), 1u);
        if (folders.size() == 1) expectFull(folders[0] + "/full.png", 0, 160, 120, sel);
        EXPECT_EQ(notifications(),
                  std::vector<std::vector<std::string>>{notification("Peekaroo", copiedBody)});
    }

    SCOPED_TRACE("no screen left");
    freshCase();
    CompositorOptions options;
    options.outputs[0].width = -5;
    options.outputs[0].height = -5;
    serve(options);
    EXPECT_EQ(runToEnd(), 1);
    const std::string message =
        "the compositor gave no screen a size and scale that a screen can have";
    EXPECT_EQ(errLines(), (std::vector<std::string>{
                              "Peekaroo: the compositor gave screen 1 a mode of -5x-5 pixels, so "
                              "that screen is left out",
                              "Peekaroo: " + message}));
    ASSERT_TRUE(standIns.waitForCalls(1));
    EXPECT_EQ(notifications(),
              std::vector<std::vector<std::string>>{notification("Peekaroo", message)});
    Records r = compositor->records();
    EXPECT_EQ(r.framesCaptured, 0);
    EXPECT_TRUE(r.layers.empty() && r.toplevels.empty());
}

// A configure of a size no surface can have is not taken: the overlay is
// not stretched over it (which would squeeze the whole drag into a pixel or
// two), and the drag is shot as on any screen of scale 1.
TEST_F(ScriptedTest, AConfigureOfAnAbsurdSizeIsNotTaken) {
    for (const bool layerShell : {true, false}) {
        SCOPED_TRACE(layerShell ? "layer surface" : "fullscreen toplevel");
        freshCase();
        CompositorOptions options;
        if (!layerShell) options.layerShell.reset();
        options.viewporter = 1;
        options.outputs[0].configureSize = std::pair{100000, 100000};
        options.input = dragScript(20, 30, {{60, 50}});
        serve(options);
        EXPECT_EQ(runToEnd(), 0);
        EXPECT_EQ(errLines(), std::vector<std::string>{});
        for (const std::string& entry : compositor->records().log)
            EXPECT_FALSE(entry.starts_with("set_destination")) << entry;
        std::vector<std::string> folders = shots();
        EXPECT_EQ(folders.size(), 1u);
        if (folders.size() == 1)
            expectFull(folders[0] + "/full.png", 0, 160, 120, span(20, 30, 60, 50));
    }
}

// ---- versions

TEST_F(ScriptedTest, GlobalsAreBoundAtTheVersionsTheProgramKnows) {
    struct Case {
        std::uint32_t compositor, seat, output, ddm, screencopy, layerShell, wmBase;
    };
    const Case cases[] = {
        {3, 4, 1, 1, 1, 2, 1},
        {6, 8, 4, 3, 5, 5, 5},
        {4, 5, 2, 2, 2, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("compositor v" + std::to_string(c.compositor));
        freshCase();
        CompositorOptions options;
        options.compositor = c.compositor;
        options.seat = c.seat;
        options.outputs[0].version = c.output;
        options.dataDeviceManager = c.ddm;
        options.screencopy = c.screencopy;
        options.layerShell = c.layerShell;
        options.xdgWmBase = c.wmBase;
        options.input = {{InputStep::enter, 10, 10}, {InputStep::key, 0, 0, keyEscape}};
        serve(options);
        EXPECT_EQ(runToEnd(), 0);
        std::map<std::string, std::uint32_t> expected = {
            {"wl_compositor", std::min(c.compositor, 4u)},
            {"wl_shm", 1},
            {"wl_seat", std::min(c.seat, 5u)},
            {"wl_output", std::min(c.output, 2u)},
            {"wl_data_device_manager", std::min(c.ddm, 3u)},
            {"zwlr_screencopy_manager_v1", std::min(c.screencopy, 3u)},
            {"zwlr_layer_shell_v1", std::min(c.layerShell, 4u)},
            {"xdg_wm_base", 1},
        };
        EXPECT_EQ(compositor->records().bound, expected);
    }
}

// ---- the overlay

// Checks that every pixel that differs from the previous commit lies in the
// commit's damage (in buffer pixels).
void expectDamageCovers(const Commit& before, const Commit& after, int scale, bool bufferDamage,
                        int index) {
    std::vector<Rect> rects = bufferDamage ? after.damageBuffer : after.damage;
    if (!bufferDamage)
        for (Rect& r : rects) r = {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    int uncovered = 0;
    std::string first;
    for (int y = 0; y < after.height; ++y)
        for (int x = 0; x < after.width; ++x) {
            std::size_t at = (std::size_t(y) * std::size_t(after.width) + std::size_t(x)) * 4;
            if (before.pixels.size() == after.pixels.size() &&
                std::equal(after.pixels.begin() + long(at), after.pixels.begin() + long(at) + 4,
                           before.pixels.begin() + long(at)))
                continue;
            bool covered = std::any_of(rects.begin(), rects.end(), [&](const Rect& r) {
                return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
            });
            if (!covered && uncovered++ == 0)
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
        }
    EXPECT_EQ(uncovered, 0) << "commit " << index << ": changed pixels outside the damage, first "
                            << first;
}

TEST_F(ScriptedTest, TheOverlayShowsTheDragAndTheShotIsWritten) {
    CompositorOptions options;
    // Grow, then shrink: a shrinking selection must leave nothing stale.
    std::vector<std::pair<double, double>> path = {{60, 50}, {110, 90}, {150, 115},
                                                   {40, 45}, {25, 32},  {90.5, 70.75}};
    options.input = dragScript(20, 30, path);
    // The screen thaws before the shot is written, the clipboard offered
    // while the overlay still has the focus.
    std::atomic<int> foldersAtHide = -1, selectionsAtHide = -1;
    options.overlayGone = [&](int) {
        foldersAtHide = int(shots().size());
        selectionsAtHide = compositor->records().selections;
    };
    serve(options);
    launch();
    ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.inputDone; }))
        << readFile(home / "peekaroo.err");
    ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s));
    EXPECT_EQ(foldersAtHide, 0);
    EXPECT_EQ(selectionsAtHide, 1);

    Records r = compositor->records();
    ASSERT_EQ(r.layers.size(), 1u);
    const LayerSurfaceRecord& layer = r.layers[0];
    EXPECT_EQ(layer.layer, 3u);
    EXPECT_EQ(layer.nameSpace, "peekaroo");
    EXPECT_TRUE(layer.hasOutput);
    ASSERT_GE(layer.requests.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(layer.requests.begin(), layer.requests.begin() + 4),
              (std::vector<std::string>{"set_anchor", "set_exclusive_zone",
                                        "set_keyboard_interactivity", "set_size"}));
    EXPECT_EQ(layer.anchor, 15u);
    EXPECT_EQ(layer.exclusiveZone, -1);
    EXPECT_EQ(layer.keyboardInteractivity, 1u);
    EXPECT_EQ(layer.width, 160u);
    EXPECT_EQ(layer.height, 120u);
    EXPECT_EQ(layer.acked.size(), 1u);
    EXPECT_EQ(r.bufferScale[layer.surface], 1);
    EXPECT_TRUE(r.toplevels.empty());

    // The first picture is the screen dimmed; each motion then shows the
    // selection from the press to the pointer.
    std::vector<Commit> commits = overlayCommits();
    ASSERT_EQ(commits.size(), path.size() + 1);
    std::vector<Box> selections = {Box{}};
    for (auto [x, y] : path) selections.push_back(span(20, 30, int(x), int(y)));
    for (std::size_t i = 0; i < commits.size(); ++i) {
        SCOPED_TRACE("commit " + std::to_string(i));
        const Commit& c = commits[i];
        ASSERT_EQ(c.width, 160);
        ASSERT_EQ(c.height, 120);
        EXPECT_EQ(c.format, formatXRGB8888);
        EXPECT_TRUE(c.pixels == overlayPicture(0, 160, 120, selections[i]));
        EXPECT_TRUE(c.damage.empty());
        if (i == 0) {
            const std::vector<Rect> whole = {Rect{0, 0, 160, 120}};
            EXPECT_EQ(c.damageBuffer, whole);
        } else {
            expectDamageCovers(commits[i - 1], c, 1, true, int(i));
        }
    }

    // The shot: the output's whole picture, the last selection.
    std::vector<std::string> folders = shots();
    ASSERT_EQ(folders.size(), 1u);
    Box sel = span(20, 30, 90, 70);
    expectFull(folders[0] + "/full.png", 0, 160, 120, sel);
    expectCrop(folders[0] + "/crop.png", 0, 160, 120, sel);
    EXPECT_EQ(notifications(),
              std::vector<std::vector<std::string>>{notification("Peekaroo", copiedBody)});
    EXPECT_TRUE(compositor->waitFor([](const Records& r) { return r.layers[0].destroyed; }));
    EXPECT_EQ(program->wait(3s).value_or(-1), 0);
    EXPECT_GT(server(), 0);  // serving the clipboard
}

// The log's entries split into words.
std::vector<std::string> words(const std::string& entry) {
    std::vector<std::string> out;
    std::istringstream in(entry);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Bytes on the wire of each request a motion sends: header and arguments.
const std::map<std::string, int> wireBytes = {
    {"commit", 8},        {"attach", 20},          {"damage", 24},    {"damage_buffer", 24},
    {"set_position", 16}, {"set_destination", 16}, {"set_source", 24}};

TEST_F(ScriptedTest, WithSubsurfacesAndViewportsTheCompositorComposesTheDrag) {
    CompositorOptions options;
    options.subcompositor = 1;
    options.viewporter = 1;
    // Grow, then shrink to the start, then out again.
    std::vector<std::pair<double, double>> path = {{60, 50}, {150, 115}, {22, 31}, {90.5, 70.75}};
    options.input = dragScript(20, 30, path);
    serve(options);
    launch();
    ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.inputDone; }))
        << readFile(home / "peekaroo.err");
    ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s));

    Records r = compositor->records();
    ASSERT_EQ(r.layers.size(), 1u);
    const std::string overlay = std::to_string(r.layers[0].surface);
    // One buffer, painted once: the whole picture dimmed.
    std::vector<Commit> commits = overlayCommits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(commits[0].pixels == overlayPicture(0, 160, 120, Box{}));

    std::vector<std::string> children;  // bottom to top
    std::map<std::string, std::vector<std::string>> last;  // child -> last "request args..."
    bool dragging = false;
    int made = 0, cursors = 0, most = 0;
    std::vector<std::string> segment;  // requests since the last motion
    auto endSegment = [&] {
        if (!dragging) return;
        int bytes = 0;
        for (const std::string& e : segment) bytes += wireBytes.at(words(e)[0]);
        EXPECT_LE(bytes, 1024);
        most = std::max(most, bytes);
        // Child commits wait for the overlay's: it comes last, once.
        ASSERT_FALSE(segment.empty());
        EXPECT_EQ(segment.back(), "commit " + overlay);
        EXPECT_EQ(std::count(segment.begin(), segment.end(), "commit " + overlay), 1);
        segment.clear();
    };
    for (const std::string& entry : r.log) {
        auto w = words(entry);
        if (w[0] == "motion") {
            endSegment();
            dragging = true;
            continue;
        }
        // Nothing is made for the overlay during the drag: a buffer made
        // then is the crosshair's, which the pointer's entry brings.
        if (dragging && w[0] == "create_buffer") ++made;
        if (dragging && w[0] == "attach" && w[1] != overlay &&
            std::find(children.begin(), children.end(), w[1]) == children.end())
            ++cursors;
        if (dragging) {
            EXPECT_NE(entry, "attach " + overlay);
            if (wireBytes.count(w[0])) segment.push_back(entry);
        }
        if (w[0] == "get_subsurface") {
            EXPECT_EQ(w[2], overlay);
            children.push_back(w[1]);
        }
        EXPECT_NE(w[0], "set_desync") << entry;
        if (w[0] == "set_position" || w[0] == "set_source" || w[0] == "set_destination")
            last[w[1] + " " + w[0]] = std::vector<std::string>(w.begin() + 2, w.end());
    }
    endSegment();
    EXPECT_LE(made, cursors);
    EXPECT_GT(most, 0);
    ASSERT_EQ(children.size(), 7u);
    for (const std::string& child : children)
        EXPECT_NE(std::find(r.log.begin(), r.log.end(), "set_sync " + child), r.log.end());

    // The last selection, (20, 30) to (90, 70): the frozen picture from its
    // origin to the far corner, the dimmed one over what lies before the
    // near edges, and the four bands of the outline.
    using V = std::vector<std::string>;
    auto source = [&](int i) { return last[children[std::size_t(i)] + " set_source"]; };
    auto at = [&](int i) { return last[children[std::size_t(i)] + " set_position"]; };
    auto size = [&](int i) { return last[children[std::size_t(i)] + " set_destination"]; };
    EXPECT_EQ(source(0), (V{"0", "0", "90", "70"}));
    EXPECT_EQ(size(0), (V{"90", "70"}));
    EXPECT_EQ(source(1), (V{"0", "0", "90", "30"}));
    EXPECT_EQ(source(2), (V{"0", "0", "20", "70"}));
    EXPECT_EQ(at(3), (V{"17", "27"}));
    EXPECT_EQ(size(3), (V{"3", "46"}));
    EXPECT_EQ(at(4), (V{"90", "27"}));
    EXPECT_EQ(size(4), (V{"3", "46"}));
    EXPECT_EQ(at(5), (V{"20", "27"}));
    EXPECT_EQ(size(5), (V{"70", "3"}));
    EXPECT_EQ(at(6), (V{"20", "70"}));
    EXPECT_EQ(size(6), (V{"70", "3"}));

    std::vector<std::string> folders = shots();
    ASSERT_EQ(folders.size(), 1u);
    expectFull(folders[0] + "/full.png", 0, 160, 120, span(20, 30, 90, 70));
    expectCrop(folders[0] + "/crop.png", 0, 160, 120, span(20, 30, 90, 70));
}

// A pointer faster than the screen: twenty motions a millisecond apart reach
// the program before the compositor has shown the first. The second, the
// first quick one, asks for the frame that shows it, and the rest wait for
// that frame: the twenty cost three changes, the last showing where the
// pointer ended. A compositor that never answers a frame holds the drag up
// only a moment.
TEST_F(ScriptedTest, AComposedDragChangesTheOverlayOnceAFrame) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "frames answered" : "frames never answered");
        CompositorOptions options;
        options.subcompositor = 1;
        options.viewporter = 1;
        options.holdFrames = !answered;
        options.timeStep = 1;
        options.input = {{InputStep::enter, 20, 30}, {InputStep::press, 0, 0, buttonLeft}};
        for (int i = 1; i <= 20; ++i)
            options.input.push_back({InputStep::motion, 20.0 + 4 * i, 30.0 + 2 * i});
        // The first two motions' changes, then the one showing the last.
        options.input.push_back({InputStep::waitCommit});
        options.input.push_back({InputStep::waitCommit});
        options.input.push_back({InputStep::waitCommit});
        options.input.push_back({InputStep::release, 0, 0, buttonLeft});
        serve(options);
        launch();
        ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.inputDone; }))
            << readFile(home / "peekaroo.err");
        ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s));

        Records r = compositor->records();
        ASSERT_EQ(r.layers.size(), 1u);
        const std::string overlay = std::to_string(r.layers[0].surface);
        std::string frozen;  // the first subsurface: the frozen picture's crop
        std::vector<std::string> shown;  // its last size
        int changes = 0;
        bool dragging = false;
        for (const std::string& entry : r.log) {
            auto w = words(entry);
            if (w[0] == "get_subsurface" && frozen.empty()) frozen = w[1];
            if (w[0] == "motion") dragging = true;
            if (dragging && entry == "commit " + overlay) ++changes;
            if (w[0] == "set_destination" && w[1] == frozen)
                shown = std::vector<std::string>(w.begin() + 2, w.end());
        }
        EXPECT_EQ(changes, 3);
        EXPECT_EQ(shown, (std::vector<std::string>{"100", "70"}));

        std::vector<std::string> folders = shots();
        ASSERT_EQ(folders.size(), 1u);
        expectCrop(folders[0] + "/crop.png", 0, 160, 120, span(20, 30, 100, 70));
        freshCase();
    }
}

// What a compositor shows of a composed overlay at an integer scale: the
// overlay's buffer, and above it its subsurfaces in the order they were
// made, each its viewport's crop of its buffer at its position. The log is
// applied request by request; the children's commits come before the
// overlay's, so the state at an overlay commit is the frame it shows.
class ComposedScreen {
public:
    ComposedScreen(const Records& r, std::uint32_t overlay, int scale)
        : records_(r), overlay_(std::to_string(overlay)), scale_(scale) {
        for (const Commit& c : r.commits)
            if (c.surface == overlay) {
                base_ = &c;
                break;
            }
    }

    // True at a commit of the overlay.
    bool apply(const std::string& entry) {
        std::vector<std::string> w = words(entry);
        if (w[0] == "commit" && w[1] == overlay_) return true;
        if (w[0] == "get_subsurface" && w[2] == overlay_) order_.push_back(w[1]);
        auto found = children_.find(w.size() > 1 ? w[1] : "");
        if (w[0] == "get_subsurface" && w[2] == overlay_) found = children_.try_emplace(w[1]).first;
        if (found == children_.end()) return false;
        Child& child = found->second;
        auto number = [&](std::size_t i) { return std::stoi(w[i]); };
        if (w[0] == "attach") {
            child.attached = w.size() == 2;
            child.attachPending = true;
        }
        // The buffer a commit shows is the one its record holds.
        if (w[0] == "commit" && std::exchange(child.attachPending, false)) {
            child.mapped = child.attached;
            if (child.mapped) child.buffer = nthCommit(std::uint32_t(number(1)), child.shown++);
        }
        if (w[0] == "set_position") child.at = {number(2), number(3)};
        if (w[0] == "set_source") child.source = {number(2), number(3), number(4), number(5)};
        if (w[0] == "set_destination") child.size = {number(2), number(3)};
        return false;
    }

    // The frame, upright, blue, green, red, 255; empty with `wrong` told
    // when a piece crops past its buffer, is stretched, reaches past the
    // output or has pixels half seen through.
    std::vector<std::uint8_t> frame(std::string& wrong) const {
        if (!base_) return wrong = "no overlay picture", std::vector<std::uint8_t>{};
        // The overlay's buffer as the compositor shows it, upright.
        const int bt = base_->bufferTransform;
        const int w = (bt & 1) ? base_->height : base_->width;
        const int h = (bt & 1) ? base_->width : base_->height;
        std::vector<std::uint8_t> out(base_->pixels.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                auto [rx, ry] = rawPoint(bt, x, y, w, h);
                std::memcpy(&out[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4],
                            &base_->pixels[(std::size_t(ry) * std::size_t(base_->width) +
                                            std::size_t(rx)) * 4],
                            4);
            }
        for (const std::string& id : order_) {
            const Child& c = children_.at(id);
            if (!c.mapped) continue;
            const Commit* b = c.buffer;
            if (!b) return wrong = "child " + id + " shows no buffer", std::vector<std::uint8_t>{};
            const int bw = b->width, bh = b->height;
            const int t = b->bufferTransform;
            // The buffer's size after its transform, where the crop lies.
            const int tw = (t & 1) ? bh : bw, th = (t & 1) ? bw : bh;
            std::array<int, 4> src = c.source;
            if (src[2] == 0) src = {0, 0, tw, th};
            // A compositor ends the client that crops past its buffer.
            if (src[0] < 0 || src[1] < 0 || src[0] + src[2] > tw || src[1] + src[3] > th)
                return wrong = "child " + id + " crops past its buffer", std::vector<std::uint8_t>{};
            if (src[2] != c.size[0] * scale_ || src[3] != c.size[1] * scale_)
                return wrong = "child " + id + " is stretched", std::vector<std::uint8_t>{};
            for (int j = 0; j < src[3]; ++j)
                for (int i = 0; i < src[2]; ++i) {
                    const int x = c.at[0] * scale_ + i, y = c.at[1] * scale_ + j;
                    if (x < 0 || y < 0 || x >= w || y >= h)
                        return wrong = "child " + id + " reaches past the output",
                               std::vector<std::uint8_t>{};
                    auto [rx, ry] = rawPoint(t, src[0] + i, src[1] + j, tw, th);
                    const std::uint8_t* p =
                        &b->pixels[(std::size_t(ry) * std::size_t(bw) + std::size_t(rx)) * 4];
                    if (b->format == formatARGB8888 && p[3] == 0) continue;
                    if (b->format == formatARGB8888 && p[3] != 255)
                        return wrong = "child " + id + " is half transparent",
                               std::vector<std::uint8_t>{};
                    std::uint8_t* q = &out[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
                    q[0] = p[0];
                    q[1] = p[1];
                    q[2] = p[2];
                }
        }
        for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
        return out;
    }

    std::size_t children() const { return order_.size(); }

private:
    struct Child {
        bool mapped = false, attached = false, attachPending = false;
        int shown = 0;  // buffers committed so far
        std::array<int, 2> at{}, size{};
        std::array<int, 4> source{};
        const Commit* buffer = nullptr;
    };

    const Commit* nthCommit(std::uint32_t surface, int n) const {
        for (const Commit& c : records_.commits)
            if (c.surface == surface && n-- == 0) return &c;
        return nullptr;
    }

    // Where the pixel (x, y) of a buffer shown with wl_output.transform `t`
    // lies in the buffer; `w` x `h` is the size it is shown at.
    static std::pair<int, int> rawPoint(int t, int x, int y, int w, int h) {
        switch (t) {
            case 1: return {y, w - 1 - x};
            case 2: return {w - 1 - x, h - 1 - y};
            case 3: return {h - 1 - y, x};
            case 4: return {w - 1 - x, y};
            case 5: return {y, x};
            case 6: return {x, h - 1 - y};
            case 7: return {h - 1 - y, w - 1 - x};
            default: return {x, y};
        }
    }

    const Records& records_;
    std::string overlay_;
    int scale_;
    const Commit* base_ = nullptr;
    std::vector<std::string> order_;
    std::map<std::string, Child> children_;
};

// At every integer scale the composed overlay shows, motion by motion,
// exactly what the painted one would: where the outline is not a whole
// number of units thick (scale 2) too, at the output's edges and with a
// selection of one unit.
TEST_F(ScriptedTest, TheComposedDragShowsWhatPaintingWouldAtEveryIntegerScale) {
    const int w = 240, h = 120;  // the output's mode
    struct Case {
        int scale;
        std::uint32_t transform;
    };
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{2, 1}}) {
        const int scale = c.scale;
        SCOPED_TRACE("scale " + std::to_string(scale) + ", transform " +
                     std::to_string(c.transform));
        freshCase();
        // As the user sees the output: where its upright pixel (x, y) lies
        // among the output's own, turned clockwise by quarter turns.
        const int uw = (c.transform & 1) ? h : w, uh = (c.transform & 1) ? w : h;
        auto upright = [&](int x, int y) {
            int width = uw, height = uh;
            for (std::uint32_t k = 0; k < (c.transform & 3); ++k) {
                const int from = y;
                y = width - 1 - x;
                x = from;
                std::swap(width, height);
            }
            return patternPixel(0, x, y);
        };
        // Picture pixels the pointer is aimed at: grow, shrink to a unit, to
        // the origin and just off it, past the far edge and just short of it.
        const std::pair<double, double> start = {60, 48};
        const std::vector<std::pair<double, double>> aims = {
            {uw * 5 / 8, uh * 4 / 5}, {62, 50}, {0, 0}, {3.5, 2.5}, {1000, 1000}, {uw - 4, uh - 4}};
        // The pixel the program takes a position in units for.
        auto pixel = [&](double u, int pixels) {
            if (u >= double(pixels) / scale - 1) return pixels;
            return std::clamp(int(std::floor(u)) * scale, 0, pixels);
        };
        auto units = [&](double px) { return px / scale + 0.1; };
        std::vector<std::pair<double, double>> path;
        std::vector<Box> selections;
        const int sx = pixel(units(start.first), uw), sy = pixel(units(start.second), uh);
        for (auto [x, y] : aims) {
            path.emplace_back(units(x), units(y));
            selections.push_back(span(sx, sy, pixel(units(x), uw), pixel(units(y), uh)));
        }
        CompositorOptions options;
        options.subcompositor = 1;
        options.viewporter = 1;
        options.outputs[0].width = w;
        options.outputs[0].height = h;
        options.outputs[0].scale = scale;
        options.outputs[0].transform = c.transform;
        options.input = dragScript(units(start.first), units(start.second), path);
        serve(options);
        launch();
        ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.inputDone; }))
            << readFile(home / "peekaroo.err");
        ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s));

        Records r = compositor->records();
        ASSERT_EQ(r.layers.size(), 1u);
        const std::uint32_t overlay = r.layers[0].surface;
        ComposedScreen screen(r, overlay, scale);
        int motions = 0, shown = 0;
        std::vector<int> bytes;  // sent for each motion
        for (const std::string& entry : r.log) {
            if (entry == "motion") {
                ++motions;
                bytes.push_back(0);
                continue;
            }
            if (motions > 0 && wireBytes.count(words(entry)[0]))
                bytes.back() += wireBytes.at(words(entry)[0]);
            // Nothing is drawn into the overlay once the drag is on.
            if (motions > 0) {
                EXPECT_NE(entry, "attach " + std::to_string(overlay));
            }
            if (!screen.apply(entry) || motions == 0) continue;
            ASSERT_LE(std::size_t(motions), selections.size());
            ++shown;
            std::string wrong;
            const std::vector<std::uint8_t> frame = screen.frame(wrong);
            ASSERT_EQ(wrong, "") << "motion " << motions;
            const std::vector<std::uint8_t> want =
                overlayPicture(upright, uw, uh, selections[std::size_t(motions) - 1]);
            ASSERT_EQ(frame.size(), want.size());
            std::size_t at = 0;
            while (at < want.size() && frame[at] == want[at]) ++at;
            EXPECT_EQ(at, want.size())
                << "motion " << motions << ": pixel (" << at / 4 % std::size_t(uw) << ", "
                << at / 4 / std::size_t(uw) << ") differs";
        }
        EXPECT_EQ(shown, int(aims.size()));
        // A motion is a handful of requests, the first one that shows the
        // layers too.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            EXPECT_LE(bytes[i], 1024) << "motion " << i + 1;
        // The picture's three layers and the outline's four bands.
        EXPECT_EQ(screen.children(), 7u);
        ASSERT_EQ(shots().size(), 1u);
        expectFull(shots()[0] + "/full.png", upright, uw, uh, selections.back());
    }
}

TEST_F(ScriptedTest, WithoutSubsurfacesOrViewportsTheOverlayIsPaintedAsBefore) {
    for (bool viewporter : {false, true}) {
        SCOPED_TRACE(viewporter ? "no wl_subcompositor" : "no wp_viewporter");
        freshCase();
        CompositorOptions options;
        if (viewporter)
            options.viewporter = 1;
        else
            options.subcompositor = 1;
        std::vector<std::pair<double, double>> path = {{60, 50}, {110, 90}, {40, 45}};
        options.input = dragScript(20, 30, path);
        serve(options);
        launch();
        ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.inputDone; }))
            << readFile(home / "peekaroo.err");
        ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s));
        std::vector<Commit> commits = overlayCommits();
        ASSERT_EQ(commits.size(), path.size() + 1);
        std::vector<Box> selections = {Box{}};
        for (auto [x, y] : path) selections.push_back(span(20, 30, int(x), int(y)));
        for (std::size_t i = 0; i < commits.size(); ++i)
            EXPECT_TRUE(commits[i].pixels == overlayPicture(0, 160, 120, selections[i]))
                << "commit " << i;
        Records r = compositor->records();
        EXPECT_TRUE(std::none_of(r.log.begin(), r.log.end(), [](const std::string& e) {
            return e.rfind("get_subsurface", 0) == 0;
        }));
        ASSERT_EQ(shots().size(), 1u);
    }
}

TEST_F(ScriptedTest, EveryScreencopyFormatGivesTheSamePicture) {
    struct Case {
        const char* what;
        std::uint32_t format;
        std::uint32_t flags;
        std::uint32_t stride;
    };
    const Case cases[] = {
        {"XRGB8888", formatXRGB8888, 0, 0},
        {"ARGB8888 with padded rows", formatARGB8888, 0, 160 * 4 + 32},
        {"ABGR8888", formatABGR8888, 0, 0},
        {"XBGR8888 upside down", formatXBGR8888, 1, 0},
        {"XRGB8888 upside down", formatXRGB8888, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        CompositorOptions options;
        options.outputs[0].screencopy = {ScreencopyBehaviour::normal, c.format, c.stride, c.flags};
        options.input = dragScript(30, 20, {{100, 100}});
        serve(options);
        launch();
        ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s))
            << readFile(home / "peekaroo.err");
        std::vector<Commit> commits = overlayCommits();
        ASSERT_FALSE(commits.empty());
        EXPECT_TRUE(commits[0].pixels == overlayPicture(0, 160, 120, Box{}));
        std::vector<std::string> folders = shots();
        ASSERT_EQ(folders.size(), 1u);
        expectFull(folders[0] + "/full.png", 0, 160, 120, span(30, 20, 100, 100));
        expectCrop(folders[0] + "/crop.png", 0, 160, 120, span(30, 20, 100, 100));
        EXPECT_EQ(compositor->records().framesDestroyed, 1);
    }
}

TEST_F(ScriptedTest, DamageFollowsTheCompositorVersion) {
    for (std::uint32_t version : {3u, 4u}) {
        SCOPED_TRACE("wl_compositor v" + std::to_string(version));
        freshCase();
        CompositorOptions options;
        options.compositor = version;
        options.input = dragScript(20, 30, {{60, 50}, {30, 35}, {120, 100}});
        serve(options);
        launch();
        ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.inputDone; }))
            << readFile(home / "peekaroo.err");
        std::vector<Commit> commits = overlayCommits();
        ASSERT_EQ(commits.size(), 4u);
        for (std::size_t i = 0; i < commits.size(); ++i) {
            if (version == 3) {
                EXPECT_TRUE(commits[i].damageBuffer.empty()) << "commit " << i;
                EXPECT_FALSE(commits[i].damage.empty()) << "commit " << i;
            } else {
                EXPECT_TRUE(commits[i].damage.empty()) << "commit " << i;
                EXPECT_FALSE(commits[i].damageBuffer.empty()) << "commit " << i;
            }
            if (i > 0) expectDamageCovers(commits[i - 1], commits[i], 1, version == 4, int(i));
        }
    }
}

TEST_F(ScriptedTest, TheOutputScaleSetsBufferScaleAndPointerMapping) {
    struct Case {
        const char* what;
        std::uint32_t outputVersion;
        int scale;
        int expected;  // buffer scale, and pixels per surface unit
    };
    const Case cases[] = {
        {"scale 2", 3, 2, 2},
        {"wl_output 1 never tells its scale", 1, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        CompositorOptions options;
        options.outputs[0].width = 200;
        options.outputs[0].height = 160;
        options.outputs[0].scale = c.scale;
        options.outputs[0].version = c.outputVersion;
        options.input = dragScript(10.5, 15.25, {{70.75, 50.5}});
        serve(options);
        launch();
        ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s))
            << readFile(home / "peekaroo.err");
        Records r = compositor->records();
        ASSERT_EQ(r.layers.size(), 1u);
        EXPECT_EQ(r.bufferScale[r.layers[0].surface], c.expected);
        // Surface positions are cut to whole units, then scaled.
        int k = c.expected;
        Box sel = span(10 * k, 15 * k, 70 * k, 50 * k);
        std::vector<Commit> commits = overlayCommits();
        ASSERT_EQ(commits.size(), 2u);
        EXPECT_EQ(commits[0].width, 200);
        EXPECT_EQ(commits[0].bufferScale, c.expected);
        EXPECT_TRUE(commits[1].pixels == overlayPicture(0, 200, 160, sel));
        std::vector<std::string> folders = shots();
        ASSERT_EQ(folders.size(), 1u);
        expectFull(folders[0] + "/full.png", 0, 200, 160, sel);
    }
}

TEST_F(ScriptedTest, EveryOutputGetsItsOwnOverlayAndTheDraggedOneIsShot) {
    CompositorOptions options;
    options.outputs = {OutputOptions{}, OutputOptions{}};
    options.outputs[1].width = 120;
    options.outputs[1].height = 100;
    options.outputs[1].x = 160;
    options.outputs[1].screencopy.format = formatABGR8888;
    options.inputOutput = 1;
    options.input = dragScript(10, 20, {{70, 90}});
    serve(options);
    launch();
    ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s))
        << readFile(home / "peekaroo.err");
    Records r = compositor->records();
    ASSERT_EQ(r.layers.size(), 2u);
    EXPECT_EQ(r.layers[0].width, 160u);
    EXPECT_EQ(r.layers[0].height, 120u);
    EXPECT_EQ(r.layers[1].width, 120u);
    EXPECT_EQ(r.layers[1].height, 100u);
    for (int i = 0; i < 2; ++i) {
        const Commit* first = nullptr;
        for (const Commit& c : r.commits)
            if (!first && c.surface == r.layers[std::size_t(i)].surface) first = &c;
        ASSERT_NE(first, nullptr) << "output " << i;
        EXPECT_TRUE(first->pixels == overlayPicture(i, i ? 120 : 160, i ? 100 : 120, Box{}))
            << "output " << i;
    }
    EXPECT_EQ(r.framesDestroyed, 2);
    std::vector<std::string> folders = shots();
    ASSERT_EQ(folders.size(), 1u);
    expectFull(folders[0] + "/full.png", 1, 120, 100, span(10, 20, 70, 90));
    expectCrop(folders[0] + "/crop.png", 1, 120, 100, span(10, 20, 70, 90));
}

// The portal's one picture of the desktop, cut per output by each output's
// logical rectangle and shown at its own pixels, whatever the scales.
TEST_F(ScriptedTest, ThePortalPictureIsCutByEachOutputsLogicalPlace) {
    struct Case {
        const char* name;
        std::vector<OutputOptions> outputs;
        bool xdgOutput;
        int width, height;                     // of the desktop's picture
        std::vector<std::array<int, 4>> parts;  // each output's part of it
    };
    auto output = [](int width, int height, int scale, int x, std::optional<Rect> logical) {
        OutputOptions o;
        o.width = width;
        o.height = height;
        o.scale = scale;
        o.x = x;
        o.logical = logical;
        return o;
    };
    const std::vector<Case> cases = {
        {"two outputs at 1.5, as KDE tells them",
         {output(300, 150, 2, 0, Rect{0, 0, 200, 100}), output(300, 150, 2, 200, Rect{200, 0, 200, 100})},
         true, 600, 150, {{0, 0, 300, 150}, {300, 0, 600, 150}}},
        {"uniform scale 2 from wl_output alone",
         {output(300, 150, 2, 0, {}), output(300, 150, 2, 150, {})},
         false, 600, 150, {{0, 0, 300, 150}, {300, 0, 600, 150}}},
        {"scale 2 and 1 in GNOME's logical layout: the picture at 2",
         {output(300, 150, 2, 0, Rect{0, 0, 150, 75}), output(150, 75, 1, 150, Rect{150, 0, 150, 75})},
         true, 600, 150, {{0, 0, 300, 150}, {300, 0, 600, 150}}},
    };
    PrivateBus bus;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        // Each output's part shows that output's pattern at its own pixels.
        peekaroo::Picture desktop = peekaroo::Picture::make(c.width, c.height);
        for (std::size_t i = 0; i < c.outputs.size(); ++i) {
            auto [x0, y0, x1, y1] = c.parts[i];
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    Rgb p = patternPixel(int(i), (x - x0) * c.outputs[i].width / (x1 - x0),
                                         (y - y0) * c.outputs[i].height / (y1 - y0));
                    std::uint8_t* px = desktop.row(y) + 4 * x;
                    px[0] = p.r, px[1] = p.g, px[2] = p.b, px[3] = 255;
                }
        }
        const std::string picture = home / "desktop.png";
        ASSERT_TRUE(peekaroo::writePNG(desktop, picture));
        PortalScript script;
        script.picture = picture;
        StandInPortal portal(bus, script);
        CompositorOptions options;
        options.outputs = c.outputs;
        options.screencopy.reset();
        if (c.xdgOutput) options.xdgOutputManager = 3;
        options.input = {{InputStep::key, 0, 0, keyEscape}};
        serve(options);
        EnvChanges changes = env();
        for (auto& change : changes)
            if (change.first == "DBUS_SESSION_BUS_ADDRESS") change.second = bus.address();
        program = std::make_unique<Background>(std::vector<std::string>{PEEKAROO_BINARY}, changes,
                                                home.path());
        ASSERT_EQ(program->wait(20s).value_or(-1), 0) << readFile(home / "peekaroo.err");
        Records r = compositor->records();
        ASSERT_EQ(r.layers.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const Commit* first = nullptr;
            for (const Commit& commit : r.commits)
                if (!first && commit.surface == r.layers[i].surface) first = &commit;
            ASSERT_NE(first, nullptr) << "output " << i;
            EXPECT_EQ(first->width, c.outputs[i].width) << "output " << i;
            EXPECT_TRUE(first->pixels ==
                        overlayPicture(int(i), c.outputs[i].width, c.outputs[i].height, Box{}))
                << "output " << i;
        }
    }
}

TEST_F(ScriptedTest, ALaterConfigureIsAcknowledgedWithoutARepaint) {
    CompositorOptions options;
    options.input = dragScript(20, 30, {{60, 50}});
    options.input.insert(options.input.begin() + 1, {InputStep::reconfigure});
    serve(options);
    launch();
    ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s))
        << readFile(home / "peekaroo.err");
    Records r = compositor->records();
    ASSERT_EQ(r.layers.size(), 1u);
    EXPECT_EQ(r.layers[0].acked.size(), 2u);
    std::vector<Commit> commits = overlayCommits();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_TRUE(commits[1].pixels == overlayPicture(0, 160, 120, span(20, 30, 60, 50)));
}

TEST_F(ScriptedTest, WithoutLayerShellTheOverlayIsAFullscreenToplevel) {
    CompositorOptions options;
    options.layerShell.reset();
    options.input = dragScript(20, 30, {{60, 50}});
    serve(options);
    launch();
    ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s))
        << readFile(home / "peekaroo.err");
    Records r = compositor->records();
    ASSERT_EQ(r.toplevels.size(), 1u);
    EXPECT_EQ(r.toplevels[0].title, "Peekaroo");
    EXPECT_TRUE(r.toplevels[0].fullscreen);
    EXPECT_FALSE(r.toplevels[0].appId.empty());
    std::vector<Commit> commits = overlayCommits();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_TRUE(commits[1].pixels == overlayPicture(0, 160, 120, span(20, 30, 60, 50)));
    ASSERT_EQ(shots().size(), 1u);
    EXPECT_TRUE(compositor->waitFor([](const Records& r) { return r.toplevels[0].destroyed; }));
}

// ---- outputs plugged in and pulled out

TEST_F(ScriptedTest, OutputsComingAndGoingLeaveTheOtherScreensWhole) {
    const std::string dragGone =
        "Peekaroo: the screen of the drag went away, so the shot is cancelled";
    const std::string allGone = "Peekaroo: every screen went away, so the shot is cancelled";
    using S = InputStep;
    // A drag on output 0 from (20, 30) over (60, 50) to (70, 60), with
    // `between` played after the first motion was shown.
    auto dragWith = [](std::vector<InputStep> between) {
        std::vector<InputStep> steps = {
            {S::enter, 20, 30}, {S::press, 0, 0, buttonLeft}, {S::motion, 60, 50}, {S::waitCommit}};
        steps.insert(steps.end(), between.begin(), between.end());
        steps.insert(steps.end(),
                     {{S::motion, 70, 60}, {S::waitCommit}, {S::release, 0, 0, buttonLeft}});
        return steps;
    };
    struct Case {
        const char* what;
        std::vector<OutputOptions> outputs;
        std::vector<InputStep> input;
        std::string line;  // empty: the shot is written
        std::size_t layers;
    };
    OutputOptions plain, late, addsLate, pullsItself;
    late.announced = false;
    // Two screens fill the list the program holds them in: a third makes it
    // move while the first is being copied.
    addsLate.onCopy = {{Hotplug::add, 2}};
    pullsItself.onCopy = {{Hotplug::remove, 0}};
    OutputOptions pullsSecond;
    pullsSecond.onCopy = {{Hotplug::remove, 1}};
    const Case cases[] = {
        {"an output announced during the capture", {addsLate, plain, late}, dragWith({}), "", 2},
        {"the second output pulled out during its capture",
         {plain, pullsSecond},
         dragWith({}),
         "",
         1},
        {"the only output pulled out during its capture", {pullsItself}, {}, allGone, 0},
        {"an output announced during the drag",
         {plain, late},
         dragWith({{S::addOutput, 0, 0, 1}}),
         "",
         1},
        {"the other output pulled out during the drag",
         {plain, plain},
         dragWith({{S::removeOutput, 0, 0, 1}, {S::waitGone, 0, 0, 1}}),
         "",
         2},
        {"the other output's layer closed during the drag",
         {plain, plain},
         dragWith({{S::closeOutput, 0, 0, 1}, {S::waitGone, 0, 0, 1}}),
         "",
         2},
        {"the output of the drag pulled out",
         {plain, plain},
         {{S::enter, 20, 30},
          {S::press, 0, 0, buttonLeft},
          {S::motion, 60, 50},
          {S::waitCommit},
          {S::removeOutput, 0, 0, 0}},
         dragGone,
         2},
        {"the only output pulled out while the overlay shows",
         {plain},
         {{S::enter, 20, 30}, {S::removeOutput, 0, 0, 0}},
         allGone,
         1},
    };
    // Each case to its end, whatever an earlier one did.
    auto check = [&](const Case& c) {
        freshCase();
        CompositorOptions options;
        options.outputs = c.outputs;
        options.input = c.input;
        serve(options);
        if (c.line.empty()) {
            launch();
            ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s))
                << readFile(home / "peekaroo.err");
            EXPECT_EQ(notifications(),
                      std::vector<std::vector<std::string>>{notification("Peekaroo", copiedBody)});
            std::vector<std::string> folders = shots();
            ASSERT_EQ(folders.size(), 1u);
            expectFull(folders[0] + "/full.png", 0, 160, 120, span(20, 30, 70, 60));
            EXPECT_EQ(program->wait(3s).value_or(-1), 0);
            EXPECT_GT(server(), 0);  // serving the clipboard
        } else {
            EXPECT_EQ(runToEnd(), 0);
            EXPECT_TRUE(shots().empty());
            EXPECT_TRUE(notifications().empty());
        }
        EXPECT_EQ(errLines(),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_TRUE(compositor->waitFor([&](const Records& r) {
            return r.layers.size() == c.layers &&
                   std::all_of(r.layers.begin(), r.layers.end(),
                               [](const LayerSurfaceRecord& l) { return l.destroyed; });
        })) << compositor->records().layers.size();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c);
    }
}

// The frame a marked-up overlay asked for last may come back after the
// screen of the drag went away with its output.
TEST_F(ScriptedTest, AMarkedUpDragWhoseOutputGoesAwayIsCancelled) {
    using S = InputStep;
    for (int outputs : {1, 2}) {
        SCOPED_TRACE(std::to_string(outputs) + " outputs");
        freshCase();
        CompositorOptions options;
        options.outputs.resize(std::size_t(outputs));
        options.input = {{S::enter, 20, 30},  {S::press, 0, 0, buttonLeft},
                         {S::motion, 60, 50}, {S::waitCommit},
                         {S::motion, 70, 60}, {S::removeOutput, 0, 0, 0}};
        args = {"--markup"};
        serve(options);
        EXPECT_EQ(runToEnd(), 0);
        EXPECT_EQ(errLines(),
                  std::vector<std::string>{
                      "Peekaroo: the screen of the drag went away, so the shot is cancelled"})
            << readFile(home / "peekaroo.err");
        EXPECT_TRUE(shots().empty());
    }
    args.clear();
}

// ---- turned outputs

// Where the upright pixel (x, y) of a screen `uw` x `uh` is among the
// output's own pixels: the upright screen is the output's pixels turned
// clockwise by quarter turns, then mirrored left to right when flipped.
std::pair<int, int> ownPixel(std::uint32_t transform, int uw, int uh, int x, int y) {
    if (transform & 4) x = uw - 1 - x;
    int width = uw, height = uh;
    for (std::uint32_t k = 0; k < (transform & 3); ++k) {
        // A clockwise quarter turn took (x, y) from (y, width - 1 - x) of a
        // picture `height` wide.
        const int from = y;
        y = width - 1 - x;
        x = from;
        std::swap(width, height);
    }
    return {x, y};
}

TEST_F(ScriptedTest, TurnedOutputsAreShownInTheirOwnPixelsAndShotUpright) {
    // The output's own pixels (what screencopy hands out) are 160x120.
    const int w = 160, h = 120;
    struct Case {
        std::uint32_t transform;
        bool yInvert;
        int scale;
        bool toplevel = false;  // no layer shell: a fullscreen toplevel
    };
    std::vector<Case> cases;
    for (std::uint32_t t = 0; t < 8; ++t)
        for (bool invert : {false, true}) cases.push_back({t, invert, 1});
    cases.push_back({1, true, 2});
    cases.push_back({6, false, 2});
    cases.push_back({3, false, 1, true});
    for (const Case& c : cases) {
        SCOPED_TRACE("transform " + std::to_string(c.transform) + (c.yInvert ? ", y_invert" : "") +
                     ", scale " + std::to_string(c.scale) + (c.toplevel ? ", toplevel" : ""));
        freshCase();
        const bool quarter = c.transform & 1;
        const int uw = quarter ? h : w, uh = quarter ? w : h;  // as the user sees it
        auto own = [&](int x, int y) { return ownPixel(c.transform, uw, uh, x, y); };
        auto upright = [&](int x, int y) {
            auto [ox, oy] = own(x, y);
            return patternPixel(0, ox, oy);
        };
        auto ownBox = [&](Box b) {
            auto [ax, ay] = own(b.x0, b.y0);
            auto [bx, by] = own(b.x1 - 1, b.y1 - 1);
            return Box{std::min(ax, bx), std::min(ay, by), std::max(ax, bx) + 1,
                       std::max(ay, by) + 1};
        };

        CompositorOptions options;
        if (c.toplevel) options.layerShell.reset();
        options.outputs[0].transform = c.transform;
        options.outputs[0].scale = c.scale;
        options.outputs[0].screencopy.flags = c.yInvert ? 1 : 0;
        options.input = dragScript(10.5, 15.25, {{50.75, 45.5}});
        serve(options);
        launch();
        ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, 20s))
            << readFile(home / "peekaroo.err");
        Records r = compositor->records();
        ASSERT_EQ(r.layers.size(), c.toplevel ? 0u : 1u);
        if (c.scale == 1 && !c.toplevel) {
            EXPECT_EQ(r.layers[0].width, std::uint32_t(uw));
            EXPECT_EQ(r.layers[0].height, std::uint32_t(uh));
        }
        const Box sel = span(10 * c.scale, 15 * c.scale, 50 * c.scale, 45 * c.scale);
        std::vector<Commit> commits = overlayCommits();
        ASSERT_EQ(commits.size(), 2u);
        // The overlay holds the output's own pixels and says how they
        // are turned; the selection shows where the pointer went.
        for (const Commit& commit : commits) {
            EXPECT_EQ(commit.bufferTransform, std::int32_t(c.transform));
            EXPECT_EQ(commit.bufferScale, c.scale);
            ASSERT_EQ(commit.width, w);
            ASSERT_EQ(commit.height, h);
        }
        EXPECT_TRUE(commits[0].pixels == overlayPicture(0, w, h, Box{}));
        EXPECT_TRUE(commits[1].pixels == overlayPicture(0, w, h, ownBox(sel)));
        expectDamageCovers(commits[0], commits[1], c.scale, true, 1);

        std::vector<std::string> folders = shots();
        ASSERT_EQ(folders.size(), 1u);
        expectFull(folders[0] + "/full.png", upright, uw, uh, sel);
        expectCrop(folders[0] + "/crop.png", upright, uw, uh, sel);
    }
}

// ---- ending without a shot

TEST_F(ScriptedTest, CancelledOrTinyShotsEndQuietly) {
    struct Case {
        const char* what;
        std::vector<InputStep> input;
    };
    const Case cases[] = {
        {"Escape", {{InputStep::enter, 50, 50}, {InputStep::key, 0, 0, keyEscape}}},
        {"right button", {{InputStep::enter, 50, 50}, {InputStep::press, 0, 0, buttonRight}}},
        {"right button during a drag",
         {{InputStep::enter, 50, 50},
          {InputStep::press, 0, 0, buttonLeft},
          {InputStep::motion, 90, 90},
          {InputStep::waitCommit},
          {InputStep::press, 0, 0, buttonRight},
          {InputStep::release, 0, 0, buttonLeft}}},
        {"a 3-pixel drag", dragScript(50, 50, {{53, 80}})},
        {"the compositor closes the overlay", {{InputStep::enter, 50, 50}, {InputStep::close}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        CompositorOptions options;
        options.input = c.input;
        serve(options);
        EXPECT_EQ(runToEnd(), 0);
        EXPECT_TRUE(errLines().empty()) << readFile(home / "peekaroo.err");
        EXPECT_TRUE(shots().empty());
        EXPECT_TRUE(notifications().empty());
        Records r = compositor->records();
        EXPECT_TRUE(r.inputDone);
        EXPECT_EQ(r.selections, 0);
        ASSERT_EQ(r.layers.size(), 1u);
        EXPECT_TRUE(r.layers[0].destroyed);
    }
}

// A compositor gone while the screen is frozen ends the run as one gone
// before it: a line that says why, the same as a notification, status 1.
TEST_F(ScriptedTest, ACompositorGoneUnderTheOverlayIsSaid) {
    using S = InputStep;
    struct Case {
        const char* what;
        std::vector<InputStep> input;  // played once the overlay shows
        bool atConfigure = false;      // gone as the overlay is first configured
        bool toplevel = false;
        bool markup = false;
    };
    const std::vector<InputStep> drag = {
        {S::enter, 50, 50}, {S::press, 0, 0, buttonLeft}, {S::motion, 90, 90}, {S::waitCommit}};
    auto then = [](std::vector<InputStep> steps) {
        steps.push_back({S::disconnect});
        return steps;
    };
    const Case cases[] = {
        {"at the layer's configure", {}, true},
        {"at the toplevel's configure", {}, true, true},
        {"at the pointer's enter", then({{S::enter, 50, 50}})},
        {"at the left press", then({{S::enter, 50, 50}, {S::press, 0, 0, buttonLeft}})},
        {"during the drag", then(drag)},
        {"during a marked-up drag", then(drag), false, false, true},
    };
    const std::string prefix =
        "Peekaroo: the shot is lost: the connection to the compositor failed: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        CompositorOptions options;
        options.input = c.input;
        options.disconnectAtConfigure = c.atConfigure;
        if (c.toplevel) options.layerShell.reset();
        args = c.markup ? std::vector<std::string>{"--markup"} : std::vector<std::string>{};
        serve(options);
        EXPECT_EQ(runToEnd(), 1);
        std::vector<std::string> err = errLines();
        ASSERT_EQ(err.size(), 1u) << readFile(home / "peekaroo.err");
        EXPECT_TRUE(err[0].starts_with(prefix)) << err[0];
        EXPECT_GT(err[0].size(), prefix.size()) << "no cause";
        ASSERT_TRUE(standIns.waitForCalls(1));
        EXPECT_EQ(notifications(), std::vector<std::vector<std::string>>{
                                       notification("Peekaroo", err[0].substr(10))});
        EXPECT_TRUE(shots().empty());
        Records r = compositor->records();
        EXPECT_EQ(r.layers.size() + r.toplevels.size(), 1u);
        EXPECT_EQ(r.selections, 0);
        if (!c.atConfigure) {
            EXPECT_TRUE(r.inputDone);
        }
    }
    args.clear();
}

// ---- the clipboard

TEST_F(ScriptedTest, TheClipboardServesThePathUntilSomeoneElseCopies) {
    // Without a reading under way, whose engine opens its data files for a
    // moment, so that every descriptor the server holds counts.
    fs::create_directories(home / ".config/Peekaroo");
    writeFile(home / ".config/Peekaroo/settings.json", R"({"readText": false})");
    CompositorOptions options;
    options.input = dragScript(20, 30, {{60, 50}});
    serve(options);
    launch();
    ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.selections == 1; }, 20s))
        << readFile(home / "peekaroo.err");
    const std::vector<std::string> mimes = {
        "text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING", "image/png"};
    EXPECT_EQ(compositor->records().offers, mimes);
    // The selection is offered before the overlay goes and the shot is
    // written; a paste meanwhile waits for the text.
    ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.layers[0].destroyed; }));
    ASSERT_TRUE(eventually([&] { return !shots().empty(); }));
    std::vector<std::string> folders = shots();
    ASSERT_EQ(folders.size(), 1u);
    std::string expected = "peekaroo: " + folders[0] + "/shot.md";
    for (const char* mime : {"text/plain;charset=utf-8", "STRING", "text/plain", "UTF8_STRING",
                             "TEXT", "text/plain;charset=utf-8"})
        EXPECT_EQ(compositor->paste(mime), expected) << mime;
    EXPECT_EQ(compositor->paste("image/png"), readFile(folders[0] + "/crop.png"));
    // The command has returned; a detached part of it serves.
    EXPECT_EQ(program->wait(3s).value_or(-1), 0);
    const pid_t serving = server();
    ASSERT_GT(serving, 0);
    EXPECT_FALSE(keymapOpen(serving));
    // Its standard streams are the null device now, not inherited ones.
    EXPECT_EQ(leakedFds(serving), std::vector<std::string>{});
    // The selection is set with the serial of the release that ended the drag.
    Records r = compositor->records();
    EXPECT_EQ(r.selectionSerial, r.inputSerial);
    EXPECT_FALSE(fs::exists(home / "wl-copy.args"));

    compositor->takeOver();
    EXPECT_TRUE(eventually([&] { return testing_support::ended(serving); }, 3s));
    EXPECT_TRUE(errLines().empty()) << readFile(home / "peekaroo.err");
}

// A close-up larger than a pipe holds goes to each reader as it takes it: one
// that has not read yet holds up neither the text nor the picture for
// another, and gets the whole picture even after someone else copied.
TEST_F(ScriptedTest, TheCloseUpGoesToEachReaderAsItTakesIt) {
    fs::create_directories(home / ".config/Peekaroo");
    writeFile(home / ".config/Peekaroo/settings.json", R"({"readText": false})");
    CompositorOptions options;
    options.outputs[0].width = 1600;
    options.outputs[0].height = 1000;
    options.input = dragScript(10, 10, {{1500, 950}});
    serve(options);
    launch();
    EXPECT_EQ(program->wait(20s).value_or(-1), 0) << readFile(home / "peekaroo.err");
    std::vector<std::string> folders = shots();
    ASSERT_EQ(folders.size(), 1u);
    const std::string expected = "peekaroo: " + folders[0] + "/shot.md";
    const std::string closeUp = readFile(folders[0] + "/crop.png");
    ASSERT_GT(closeUp.size(), std::size_t(256) << 10) << "a pipe holds the whole close-up";
    const pid_t serving = server();
    ASSERT_GT(serving, 0);

    int slow = compositor->beginPaste("image/png");
    ASSERT_GE(slow, 0);
    EXPECT_EQ(compositor->paste("text/plain"), expected);
    EXPECT_TRUE(compositor->paste("image/png") == closeUp);
    EXPECT_TRUE(ScriptedCompositor::readPaste(slow) == closeUp);
    // Each file and pipe is closed once its picture is through.
    EXPECT_EQ(leakedFds(serving), std::vector<std::string>{});

    // Asked for before another client copies, sent whole after.
    slow = compositor->beginPaste("image/png");
    ASSERT_GE(slow, 0);
    compositor->takeOver();
    EXPECT_TRUE(ScriptedCompositor::readPaste(slow) == closeUp);
    EXPECT_TRUE(eventually([&] { return testing_support::ended(serving); }, 3s));
    EXPECT_TRUE(errLines().empty()) << readFile(home / "peekaroo.err");
}

TEST_F(ScriptedTest, TheNextShotTakesTheClipboardFromTheOneServingIt) {
    CompositorOptions options;
    options.input = dragScript(20, 30, {{60, 50}});
    serve(options);
    launch();
    ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.selections == 1; }, 20s))
        << readFile(home / "peekaroo.err");
    ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.layers[0].destroyed; }));
    // The first run serves; the lock is free for the next one.
    EXPECT_EQ(program->wait(3s).value_or(-1), 0);
    const pid_t first = server();
    ASSERT_GT(first, 0);
    Background second({PEEKAROO_BINARY}, env(), home.path());
    ASSERT_TRUE(compositor->waitFor([](const Records& r) { return r.selections == 2; }, 20s))
        << readFile(home / "peekaroo.err");
    EXPECT_TRUE(eventually([&] { return testing_support::ended(first); }, 3s));
    ASSERT_TRUE(eventually([&] { return shots().size() == 2; }));
    std::vector<std::string> folders = shots();
    std::sort(folders.begin(), folders.end());
    // Folder names grow with time (a "-2" for the same second sorts later).
    EXPECT_EQ(compositor->paste("text/plain"), "peekaroo: " + folders.back() + "/shot.md");
    EXPECT_EQ(second.wait(3s).value_or(-1), 0);
    const pid_t serving = server();
    ASSERT_GT(serving, 0);
    compositor->takeOver();
    EXPECT_TRUE(eventually([&] { return testing_support::ended(serving); }, 3s));
}

// A compositor that cancels the selection at once (mutter, when another
// window took the focus during the drag): wl-copy gets the text, and when
// that fails too the path is named instead of "Copied"; nothing is left
// serving an empty clipboard.
TEST_F(ScriptedTest, ARefusedSelectionGoesToWlCopyOrNamesThePath) {
    struct Case {
        const char* name;
        const char* wlCopy;  // the stand-in's script; none: no wl-copy on PATH
        bool copied;
    };
    const std::string in = home / "wl-copy.in";
    const Case cases[] = {
        {"wl-copy sets it", nullptr, true},
        {"wl-copy fails", "#!/bin/sh\n/bin/cat > /dev/null\nexit 1\n", false},
        {"no wl-copy", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        fs::remove(in);
        EnvChanges changes = env();
        if (c.wlCopy && *c.wlCopy) writeFile(standIns.bin() + "/wl-copy", c.wlCopy, 0755);
        if (c.wlCopy && !*c.wlCopy) {
            fs::remove(standIns.bin() + "/wl-copy");
            for (auto& change : changes)
                if (change.first == "PATH") change.second = standIns.bin();
        }
        CompositorOptions options;
        options.refuseSelection = true;
        options.input = dragScript(20, 30, {{60, 50}});
        serve(options);
        program = std::make_unique<Background>(std::vector<std::string>{PEEKAROO_BINARY}, changes,
                                                home.path());
        ASSERT_EQ(program->wait(20s).value_or(-1), 0) << readFile(home / "peekaroo.err");
        EXPECT_EQ(compositor->records().refusedSelections, 1);
        std::vector<std::string> folders = shots();
        ASSERT_EQ(folders.size(), 1u);
        const std::string path = folders[0] + "/shot.md";
        if (c.copied) {
            ASSERT_TRUE(eventually([&] { return fs::exists(in); }));
            EXPECT_EQ(readFile(in), "peekaroo: " + path);
        }
        ASSERT_TRUE(eventually([&] { return !notifications().empty(); }));
        EXPECT_EQ(notifications(),
                  std::vector<std::vector<std::string>>{notification(
                      "Peekaroo", c.copied ? copiedBody
                                           : "Could not put the path on the clipboard: " + path)});
        if (!c.wlCopy || *c.wlCopy)
            EXPECT_TRUE(errLines().empty()) << readFile(home / "peekaroo.err");
        else
            EXPECT_EQ(errLines(), std::vector<std::string>{
                                      "Peekaroo: could not put the path on the clipboard, and "
                                      "wl-copy is not installed."});
    }
}

TEST_F(ScriptedTest, WithoutADataDeviceTheTextGoesToWlCopy) {
    CompositorOptions options;
    options.dataDeviceManager.reset();
    options.input = dragScript(20, 30, {{60, 50}});
    serve(options);
    EXPECT_EQ(runToEnd(), 0);
    std::vector<std::string> folders = shots();
    ASSERT_EQ(folders.size(), 1u);
    ASSERT_TRUE(eventually([&] { return fs::exists(home / "wl-copy.in"); }));
    EXPECT_EQ(readFile(home / "wl-copy.in"), "peekaroo: " + folders[0] + "/shot.md");
    EXPECT_EQ(readFile(home / "wl-copy.args"), "0\n");
    EXPECT_EQ(compositor->records().selections, 0);
}

}  // namespace

namespace wayland_testing {
namespace {

// A spot dragged from (x0, y0) to (x1, y1) in surface units, "a" typed as
// its note, the note closed and the shot finished.
std::vector<InputStep> spotWithNoteA(double x0, double y0, double x1, double y1) {
    constexpr std::uint32_t keyA = 30, keyEnter = 28;
    return {{InputStep::enter, x0, y0},
            {InputStep::press, 0, 0, buttonLeft},
            {InputStep::motion, x1, y1},
            {InputStep::release, 0, 0, buttonLeft},
            {InputStep::waitCommit},
            {InputStep::key, 0, 0, keyA},
            {InputStep::waitCommit},
            {InputStep::key, 0, 0, keyEnter},
            {InputStep::waitCommit},
            {InputStep::key, 0, 0, keyEnter}};
}

// The US layout as a compositor sends it: complete, needing no includes.
std::string usKeymap() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                 : nullptr;
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    std::string result = text ? text : "";
    std::free(text);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
    return result;
}

// How many rows of `box` hold more than its background: the height of the
// hint's text.
int inkHeight(const testing_support::PixelAt& view, testing_support::Box box) {
    int top = box.y1, bottom = box.y0;
    for (int y = box.y0; y < box.y1; ++y)
        for (int x = box.x0; x < box.x1; ++x)
            if (view(x, y) != testing_support::hintBackground) {
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
                break;
            }
    return std::max(0, bottom - top);
}

// A keystroke in a marked-up shot's note sends the compositor its field,
// not the screen: every commit after a key damages only the field's band
// below the spot, and the note typed with the compositor's keymap is the
// one written. At scale 2 the field is twice as large, and still all that
// a keystroke costs.
// ---- pasteInto

// Hyprland's IPC as far as pasteInto asks it: one window that keeps the
// focus throughout; every other request is answered with an empty list.
class HyprlandStandIn {
public:
    HyprlandStandIn(const std::string& runtime, const std::string& signature) {
        const std::string dir = runtime + "/hypr/" + signature;
        fs::create_directories(dir);
        path_ = dir + "/.socket.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listening_ < 0 ||
            ::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot serve " + path_);
        thread_ = std::thread([this] { serve(); });
    }
    ~HyprlandStandIn() {
        [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {listening_, stop_[0], stop_[1]}) ::close(fd);
        ::unlink(path_.c_str());
    }
    HyprlandStandIn(const HyprlandStandIn&) = delete;
    HyprlandStandIn& operator=(const HyprlandStandIn&) = delete;

    static constexpr const char* focused = "0x5eed";

private:
    // One request a connection, answered and closed, as Hyprland does.
    void serve() {
        while (true) {
            pollfd fds[2] = {{listening_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char request[256];
            pollfd in{client, POLLIN, 0};
            ssize_t n = ::poll(&in, 1, 1000) > 0 ? ::read(client, request, sizeof request) : -1;
            const std::string asked = n > 0 ? std::string(request, std::size_t(n)) : "";
            const std::string reply = asked == "j/activewindow"
                                          ? std::string(R"({"address": ")") + focused + "\"}"
                                          : "[]";
            [[maybe_unused]] ssize_t w = ::write(client, reply.data(), reply.size());
            ::close(client);
        }
    }

    std::string path_;
    int listening_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// A compositor that trusts no client with a keyboard ends the connection
// over the virtual keyboard: the user hears that nothing could be typed.
TEST_F(ScriptedTest, ARefusedVirtualKeyboardTellsTheUserToPasteThePath) {
    fs::create_directories(home / ".config/Peekaroo");
    writeFile(home / ".config/Peekaroo/settings.json",
              R"({"pasteInto": "previous", "readText": false})");
    HyprlandStandIn hyprland(runtime(), "scripted");
    CompositorOptions options;
    options.virtualKeyboards = 1;
    options.refuseVirtualKeyboards = true;
    options.input = dragScript(20, 30, {{60, 50}});
    serve(options);
    EnvChanges changes = env();
    changes.emplace_back("HYPRLAND_INSTANCE_SIGNATURE", "scripted");
    changes.emplace_back("SWAYSOCK", std::nullopt);
    program = std::make_unique<Background>(std::vector<std::string>{PEEKAROO_BINARY}, changes,
                                            home.path());
    EXPECT_EQ(program->wait(20s).value_or(-1), 0);
    EXPECT_EQ(compositor->records().bound.count("zwp_virtual_keyboard_manager_v1"), 1u);
    EXPECT_TRUE(eventually([&] { return notifications().size() >= 2; }, 3s))
        << readFile(home / "peekaroo.err");
    EXPECT_EQ(notifications(),
              (std::vector<std::vector<std::string>>{
                  notification("Peekaroo", copiedBody),
                  notification("Peekaroo", "This desktop does not let Peekaroo type, so paste "
                                           "the path yourself.")}));
    EXPECT_EQ(shots().size(), 1u);
}

TEST_F(ScriptedTest, AMarkupKeystrokeDamagesOnlyTheNoteField) {
    for (const int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        freshCase();
        CompositorOptions options;
        options.outputs[0].width = 800;
        options.outputs[0].height = 600;
        options.outputs[0].scale = scale;
        options.keymap = usKeymap();
        ASSERT_FALSE(options.keymap.empty());
        constexpr std::uint32_t keyA = 30, keyB = 48, keyC = 46, keyBackspace = 14, keyEnter = 28;
        const double k = scale;
        options.input = {{InputStep::enter, 100 / k, 100 / k},
                         {InputStep::press, 0, 0, buttonLeft},
                         {InputStep::motion, 300 / k, 250 / k},
                         {InputStep::release, 0, 0, buttonLeft},
                         {InputStep::waitCommit}};
        for (std::uint32_t key : {keyA, keyB, keyC, keyBackspace}) {
            options.input.push_back({InputStep::key, 0, 0, key});
            options.input.push_back({InputStep::waitCommit});
        }
        options.input.push_back({InputStep::key, 0, 0, keyEnter});
        options.input.push_back({InputStep::key, 0, 0, keyEnter});
        serve(options);
        args = {"--markup"};
        ASSERT_EQ(runToEnd(), 0) << readFile(home / "peekaroo.err");
        auto shots = this->shots();
        ASSERT_EQ(shots.size(), 1u);
        auto text = lines(readFile(shots[0] + "/shot.md"));
        EXPECT_NE(std::find(text.begin(), text.end(), "> ab"), text.end());

        // The field opens under the spot (100, 100)-(300, 250) and its outline.
        const int bandTop = 250, bandBottom = 250 + 80 * scale;
        const std::size_t whole = 800 * 600 * 4;
        int inBand = 0;
        std::size_t most = 0;
        for (const Commit& c : overlayCommits()) {
            if (c.damageBuffer.empty()) continue;
            std::size_t bytes = 0;
            bool band = true;
            for (const Rect& r : c.damageBuffer) {
                bytes += std::size_t(r.width) * std::size_t(r.height) * 4;
                band = band && r.y >= bandTop && r.y + r.height <= bandBottom;
            }
            if (!band) continue;
            ++inBand;
            most = std::max(most, bytes);
        }
        EXPECT_GE(inBand, 3);
        EXPECT_LT(most * 20, whole);
        std::printf("bytes damaged for the largest keystroke at scale %d: %zu of %zu\n", scale,
                    most, whole);
    }
}

// A marked-up drag redraws its strips at most once a frame, however fast the
// pointer reports (here every 2 ms, on a screen of 20 frames a second), and
// the last place shows even when the compositor never answers a frame.
TEST_F(ScriptedTest, AMarkedUpDragChangesTheOverlayOnceAFrame) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "frames answered" : "frames never answered");
        freshCase();
        CompositorOptions options;
        options.holdFrames = !answered;
        options.frameInterval = answered ? 50 : 0;
        options.timeStep = 1;
        options.keymap = usKeymap();
        // The drag begins once the hint shows: the overlay is all set up.
        options.input = {{InputStep::enter, 20, 30},
                         {InputStep::waitCommit},
                         {InputStep::press, 0, 0, buttonLeft}};
        for (int i = 1; i <= 40; ++i) {
            options.input.push_back({InputStep::motion, 20.0 + 2 * i, 30.0 + i});
            options.input.push_back({InputStep::pause, 0, 0, 2});
        }
        // Time for the last place to show, a frame or the wait for one.
        options.input.push_back({InputStep::pause, 0, 0, 400});
        options.input.push_back({InputStep::release, 0, 0, buttonLeft});
        options.input.push_back({InputStep::key, 0, 0, 28});  // Enter closes the note
        options.input.push_back({InputStep::key, 0, 0, 28});  // and finishes
        serve(options);
        args = {"--markup"};
        ASSERT_EQ(runToEnd(), 0) << readFile(home / "peekaroo.err");

        Records r = compositor->records();
        ASSERT_EQ(r.layers.size(), 1u);
        const std::string overlay = "commit " + std::to_string(r.layers[0].surface);
        int changes = 0;
        bool dragging = false;
        for (const std::string& entry : r.log) {
            if (entry == "motion") dragging = true;
            if (entry == "release") break;
            if (dragging && entry == overlay) ++changes;
        }
        // Painted as the motions come it is a change for every one the
        // drawing keeps up with (16 or more here); a slow machine stretches
        // the drag over a few more frames.
        EXPECT_GE(changes, 1);
        EXPECT_LE(changes, 6);
        // The last change before the release shows the drag's last corner:
        // the outline just right of (100, 70).
        std::vector<Commit> commits = overlayCommits();  // those with a buffer
        const std::string attach = "attach " + std::to_string(r.layers[0].surface);
        std::size_t shown = 0;
        for (const std::string& entry : r.log) {
            if (entry == "release") break;
            if (entry == attach) ++shown;
        }
        ASSERT_GE(shown, 1u);
        ASSERT_LE(shown, commits.size());
        const Commit& last = commits[shown - 1];
        const std::uint8_t* p = last.pixels.data() + (std::size_t(50) * std::size_t(last.width) + 101) * 4;
        EXPECT_EQ((std::array<int, 3>{p[2], p[1], p[0]}), (std::array<int, 3>{255, 45, 85}));

        std::vector<std::string> folders = shots();
        ASSERT_EQ(folders.size(), 1u);
        auto text = lines(readFile(folders[0] + "/shot.md"));
        EXPECT_NE(std::find(text.begin(), text.end(),
                            "- Region in full.png (pixels): x 20, y 30, w 80, h 40 of 160x120"),
                  text.end())
            << readFile(folders[0] + "/shot.md");
    }
}

// A marked-up shot on turned outputs where sway cannot take it: flipped ones,
// a screen copy handed out upside down, the fullscreen toplevel that stands
// in for the layer shell, at scales 1 and 2. The overlay holds the output's
// own pixels and shows the spot, its badge and its note field where the
// pointer put them on the screen as the user sees it; every commit damages
// all it changed; the pictures and the region are those of the upright screen.
TEST_F(ScriptedTest, AMarkedUpShotOnATurnedOutputShowsAndWritesTheSpotUpright) {
    using testing_support::Colour;
    const int w = 480, h = 360;  // the output's own pixels
    struct Case {
        std::uint32_t transform;
        bool yInvert;
        int scale;
        bool toplevel;
    };
    // The heights of the note field, the hint and the hint's text, by scale.
    struct Heights {
        int field, hint, text;
    };
    std::map<int, std::vector<Heights>> sizes;
    for (const Case c : {Case{1, false, 1, false}, Case{3, true, 1, false}, Case{5, false, 2, false},
                         Case{7, true, 1, true}, Case{6, false, 2, true}}) {
        SCOPED_TRACE("transform " + std::to_string(c.transform) + (c.yInvert ? ", y_invert" : "") +
                     ", scale " + std::to_string(c.scale) + (c.toplevel ? ", toplevel" : ""));
        freshCase();
        const bool quarter = c.transform & 1;
        const int uw = quarter ? h : w, uh = quarter ? w : h;
        auto screen = [&](int x, int y) {
            auto [ox, oy] = ownPixel(c.transform, uw, uh, x, y);
            Rgb p = patternPixel(0, ox, oy);
            return Colour{p.r, p.g, p.b};
        };
        // Upright pixels, even: whole surface units at scale 2 too.
        const testing_support::Box spot{40, 60, 160, 140};
        const double k = c.scale;

        CompositorOptions options;
        if (c.toplevel) options.layerShell.reset();
        options.outputs[0].width = w;
        options.outputs[0].height = h;
        options.outputs[0].transform = c.transform;
        options.outputs[0].scale = c.scale;
        options.outputs[0].screencopy.flags = c.yInvert ? 1 : 0;
        options.keymap = usKeymap();
        // Dragged from the bottom right.
        options.input = spotWithNoteA(spot.x1 / k, spot.y1 / k, spot.x0 / k, spot.y0 / k);
        serve(options);
        args = {"--markup"};
        ASSERT_EQ(runToEnd(), 0) << readFile(home / "peekaroo.err");

        std::vector<Commit> commits = overlayCommits();
        ASSERT_GE(commits.size(), 4u);
        for (std::size_t i = 0; i < commits.size(); ++i) {
            const Commit& commit = commits[i];
            EXPECT_EQ(commit.bufferTransform, std::int32_t(c.transform));
            EXPECT_EQ(commit.bufferScale, c.scale);
            ASSERT_EQ(commit.width, w);
            ASSERT_EQ(commit.height, h);
            if (i > 0) expectDamageCovers(commits[i - 1], commit, c.scale, true, int(i));
        }
        // The last picture: the spot, its badge above it, the closed note
        // below it, the hint at the bottom.
        const Commit& last = commits.back();
        const testing_support::PixelAt view = [&](int x, int y) {
            auto [ox, oy] = ownPixel(c.transform, uw, uh, x, y);
            const std::uint8_t* p =
                &last.pixels[(std::size_t(oy) * std::size_t(w) + std::size_t(ox)) * 4];
            return Colour{p[2], p[1], p[0]};
        };
        // The outline keeps its pixels; the rest is drawn at the scale.
        auto scaled = [&](int pixels) { return testing_support::scaledLength(pixels, k); };
        const testing_support::Box field =
            colourArea(view, uw, uh, {spot.x0, spot.y1 + 3 + scaled(4) + scaled(1) + 1},
                       testing_support::fieldBackground, scaled(1));
        // At the spot's outline, unless that would take it past the margin
        // kept from the output's edge (a turned output at scale 2).
        EXPECT_EQ(field.x0, std::min(spot.x0 - 3, uw - scaled(4) - field.width()));
        EXPECT_EQ(field.y0, spot.y1 + 3 + scaled(4));
        EXPECT_GE(field.width(), scaled(160));
        const testing_support::Box hint = colourArea(view, uw, uh, {uw / 2, uh - scaled(24) - 2},
                                                     testing_support::hintBackground, 0);
        EXPECT_EQ(hint.y1, uh - scaled(24));
        testing_support::expectMarked({"the overlay", uw, uh, view}, screen, {0, 0, uw, uh},
                                      {{spot}, {1}, 3, 82, {field, hint}, {}, k});
        sizes[c.scale].push_back({field.height(), hint.height(), inkHeight(view, hint)});

        std::vector<std::string> folders = shots();
        ASSERT_EQ(folders.size(), 1u);
        auto text = lines(readFile(folders[0] + "/shot.md"));
        EXPECT_NE(std::find(text.begin(), text.end(), "> a"), text.end());
        const std::string region = "- Region in full.png (pixels): x 40, y 60, w 120, h 80 of " +
                                   std::to_string(uw) + "x" + std::to_string(uh);
        EXPECT_NE(std::find(text.begin(), text.end(), region), text.end()) << region;
        auto written = [&](const std::string& name) {
            return decodePng(folders[0] + "/" + name).value_or(Decoded{});
        };
        const Decoded full = written("full.png"), crop1 = written("crop-1.png"),
                      crop = written("crop.png");
        auto seen = [](const std::string& name, const Decoded& d) {
            return testing_support::SeenPicture{name, d.width, d.height, [&d](int x, int y) {
                                                    Rgb p = d.at(x, y);
                                                    return Colour{p.r, p.g, p.b};
                                                }};
        };
        const testing_support::Box close = testing_support::closeUpArea(spot, uw, uh);
        testing_support::expectMarked(seen("full.png", full), screen, {0, 0, uw, uh},
                                      {{spot}, {1}, 4, 65, {}, {}});
        testing_support::expectMarked(seen("crop-1.png", crop1), screen, close,
                                      {{spot}, {1}, 3, 100, {}, {}});
        testing_support::expectMarked(seen("crop.png", crop), screen, close,
                                      {{spot}, {1}, 3, 100, {}, {}});
    }
    // Drawn at scale 2, the note field, the hint and its text are twice as
    // high as at scale 1 (the text to a pixel or two: it is set anew at the
    // larger size, not enlarged).
    ASSERT_EQ(sizes[1].size(), 3u);
    ASSERT_EQ(sizes[2].size(), 2u);
    for (const Heights one : sizes[1])
        for (const Heights two : sizes[2]) {
            EXPECT_NEAR(two.field, 2 * one.field, 2) << one.field << " at scale 1";
            EXPECT_NEAR(two.hint, 2 * one.hint, 2) << one.hint << " at scale 1";
            EXPECT_GE(one.text, 10);
            EXPECT_NEAR(two.text, 2 * one.text, 2) << one.text << " at scale 1";
        }
}

// A spot in the top-left corner of the screen leaves no room above nor to
// the left: its number goes below it, on the overlay (at scales 1 and 2,
// the open note field below the number) and in full.png and the close-ups,
// and none covers a pixel of the spot.
TEST_F(ScriptedTest, AMarkedUpSpotInTheCornerKeepsItsNumberOutsideIt) {
    using testing_support::Colour;
    const int w = 480, h = 360;
    for (const int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        freshCase();
        auto screen = [](int x, int y) {
            Rgb p = patternPixel(0, x, y);
            return Colour{p.r, p.g, p.b};
        };
        const testing_support::Box spot{0, 0, 120, 80};
        const double k = scale;
        CompositorOptions options;
        options.outputs[0].width = w;
        options.outputs[0].height = h;
        options.outputs[0].scale = scale;
        options.keymap = usKeymap();
        options.input = spotWithNoteA(spot.x1 / k, spot.y1 / k, 0, 0);
        serve(options);
        args = {"--markup"};
        ASSERT_EQ(runToEnd(), 0) << readFile(home / "peekaroo.err");

        std::vector<Commit> commits = overlayCommits();
        ASSERT_GE(commits.size(), 4u);
        const Commit& last = commits.back();
        ASSERT_EQ(last.width, w);
        ASSERT_EQ(last.height, h);
        const testing_support::PixelAt view = [&](int x, int y) {
            const std::uint8_t* p =
                &last.pixels[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
            return Colour{p[2], p[1], p[0]};
        };
        auto scaled = [&](int pixels) { return testing_support::scaledLength(pixels, k); };
        const testing_support::Box badge = testing_support::badgeBox(spot, 1, 3, {0, 0, w, h}, k);
        EXPECT_EQ(badge.y0, spot.y1 + 3);
        const testing_support::Box field =
            colourArea(view, w, h, {spot.x0 + 20, badge.y1 + scaled(4) + scaled(1) + 1},
                       testing_support::fieldBackground, scaled(1));
        EXPECT_EQ(field.y0, badge.y1 + scaled(4));
        const testing_support::Box hint = colourArea(view, w, h, {w / 2, h - scaled(24) - 2},
                                                     testing_support::hintBackground, 0);
        testing_support::expectMarked({"the overlay", w, h, view}, screen, {0, 0, w, h},
                                      {{spot}, {1}, 3, 82, {field, hint}, {}, k});

        std::vector<std::string> folders = shots();
        ASSERT_EQ(folders.size(), 1u);
        auto written = [&](const std::string& name) {
            return decodePng(folders[0] + "/" + name).value_or(Decoded{});
        };
        const Decoded full = written("full.png"), crop1 = written("crop-1.png");
        auto seen = [](const std::string& name, const Decoded& d) {
            return testing_support::SeenPicture{name, d.width, d.height, [&d](int x, int y) {
                                                    Rgb p = d.at(x, y);
                                                    return Colour{p.r, p.g, p.b};
                                                }};
        };
        testing_support::expectMarked(seen("full.png", full), screen, {0, 0, w, h},
                                      {{spot}, {1}, 4, 65, {}, {}});
        testing_support::expectMarked(seen("crop-1.png", crop1), screen,
                                      testing_support::closeUpArea(spot, w, h),
                                      {{spot}, {1}, 3, 100, {}, {}});
    }
}

// Outputs at scales 1 and 2 side by side, of the same logical size: each
// overlay draws the hint at its own scale, so that both look as large, the
// one on the finer output set at twice the pixel size.
TEST_F(ScriptedTest, EachMarkupOverlayDrawsTheHintAtItsOutputsScale) {
    CompositorOptions options;
    options.outputs = {OutputOptions{}, OutputOptions{}};
    options.outputs[0].width = 480;
    options.outputs[0].height = 360;
    options.outputs[1].width = 960;
    options.outputs[1].height = 720;
    options.outputs[1].scale = 2;
    options.outputs[1].x = 480;
    options.keymap = usKeymap();
    options.inputOutput = 1;
    constexpr std::uint32_t keyEsc = 1;
    // Escape once the hint shows: no spot, so the run is cancelled.
    options.input = {{InputStep::enter, 10, 10}, {InputStep::waitCommit}, {InputStep::key, 0, 0, keyEsc}};
    serve(options);
    args = {"--markup"};
    ASSERT_EQ(runToEnd(), 0) << readFile(home / "peekaroo.err");
    EXPECT_TRUE(shots().empty());

    Records r = compositor->records();
    ASSERT_EQ(r.layers.size(), 2u);
    struct Seen {
        int hint = 0, text = 0;
    };
    Seen seen[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("output " + std::to_string(i));
        const Commit* last = nullptr;
        for (const Commit& c : r.commits)
            if (c.surface == r.layers[std::size_t(i)].surface) last = &c;
        ASSERT_NE(last, nullptr);
        const int w = last->width, h = last->height, k = i + 1;
        ASSERT_EQ(w, 480 * k);
        const testing_support::PixelAt view = [&](int x, int y) {
            const std::uint8_t* p = &last->pixels[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
            return testing_support::Colour{p[2], p[1], p[0]};
        };
        const testing_support::Box hint = colourArea(view, w, h, {w / 2, h - 24 * k - 2},
                                                     testing_support::hintBackground, 0);
        EXPECT_EQ(hint.y1, h - 24 * k);
        EXPECT_LE(std::abs(hint.x0 + hint.x1 - w), 1);
        seen[i] = {hint.height(), inkHeight(view, hint)};
    }
    EXPECT_GE(seen[0].text, 10);
    EXPECT_NEAR(seen[1].hint, 2 * seen[0].hint, 2) << seen[0].hint << " at scale 1";
    EXPECT_NEAR(seen[1].text, 2 * seen[0].text, 2) << seen[0].text << " at scale 1";
}

}  // namespace
}  // namespace wayland_testing
