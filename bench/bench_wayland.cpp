// The Wayland mode as the user meets it, timed from outside the process:
// scripts/bench-wayland starts sway nested in Xvfb with a solid #336699
// desktop and runs this at 1920x1080 and at 3840x2160. A fresh program is
// started for every run and the Xvfb screen is watched until the frozen,
// dimmed desktop shows; slurp's overlay and grim's capture are timed the same
// way beside it. Then the peak and serving memory of one real 4K shot, and the
// cost of one drag repaint of the overlay's buffer, measured in-process.
// Last, in a run of its own, the same start to overlay on weston, which
// offers no screencopy: the picture comes from a desktop portal.
//
// Environment: DISPLAY (the Xvfb that shows the nested output at 0,0),
// WAYLAND_DISPLAY and XDG_RUNTIME_DIR (sway's or weston's), PEEKAROO_PROGRAM
// (the program under test), PATH with do-nothing notify-send and sound
// players first; for weston also DBUS_SESSION_BUS_ADDRESS (a private bus
// with a stand-in portal) and PEEKAROO_PORTAL_PICTURE (the file the stand-in
// answers with a copy of, written here).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_server.hpp"
#include "core/unique_fd.hpp"
#include "screen_content.hpp"
#include "wayland/pixels.hpp"
#include "wayland/windows.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using peekaroo::CHandle;
using peekaroo::Picture;
using peekaroo::Rectangle;

// The desktop behind everything, as sway's config paints it, and what the
// overlay must show over it.
constexpr std::uint32_t desktopColour = 0x336699;
constexpr std::uint32_t dim(std::uint32_t rgb) {
    std::uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) out |= (((rgb >> shift) & 0xFF) * 82 / 100) << shift;
    return out;
}
constexpr std::uint32_t overlayColour = dim(desktopColour);
constexpr int runs = 10;

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Polls `done` every millisecond (the machine is shared with the program
// being timed, so no busy loop) until it holds or `limit` has passed.
template <class Pred>
bool waitUntil(Pred done, clock_type::duration limit) {
    const auto end = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---- the Xvfb screen, read the way a person looks at it ----

struct XScreen {
    CHandle<xcb_connection_t, xcb_disconnect> conn;
    xcb_window_t root = 0;
    int width = 0, height = 0;  // of the nested output's window
    bool ok = false;

    XScreen() {
        conn.reset(xcb_connect(nullptr, nullptr));
        if (xcb_connection_has_error(conn.get())) return;
        root = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data->root;
        ok = true;
    }

    // The nested output is the biggest viewable top-level window; its size
    // follows `swaymsg output ... mode`, so it is read afresh each time.
    void measureOutput() {
        width = height = 0;
        CHandle<xcb_query_tree_reply_t, std::free> tree(
            xcb_query_tree_reply(conn.get(), xcb_query_tree(conn.get(), root), nullptr));
        if (!tree) return;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            CHandle<xcb_get_window_attributes_reply_t, std::free> attributes(
                xcb_get_window_attributes_reply(
                    conn.get(), xcb_get_window_attributes(conn.get(), children[i]), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            CHandle<xcb_get_geometry_reply_t, std::free> geometry(xcb_get_geometry_reply(
                conn.get(), xcb_get_geometry(conn.get(), children[i]), nullptr));
            if (geometry && geometry->width * geometry->height > width * height) {
                width = geometry->width;
                height = geometry->height;
            }
        }
    }

    // A 4x4 patch in the middle of the output, as 0xRRGGBB, row by row.
    static constexpr int side = 4;
    int probeX() const { return width / 2 - side / 2; }
    int probeY() const { return height / 2 - side / 2; }
    std::vector<std::uint32_t> probe() const {
        CHandle<xcb_get_image_reply_t, std::free> image(xcb_get_image_reply(
            conn.get(),
            xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(probeX()),
                          std::int16_t(probeY()), side, side, 0xFFFFFFFFu),
            nullptr));
        std::vector<std::uint32_t> pixels;
        if (!image || xcb_get_image_data_length(image.get()) < side * side * 4) return pixels;
        const std::uint8_t* data = xcb_get_image_data(image.get());
        for (int i = 0; i < side * side; ++i) {
            std::uint32_t v;
            std::memcpy(&v, data + 4 * i, 4);
            pixels.push_back(v & 0xFFFFFFu);
        }
        return pixels;
    }

    bool shows(std::uint32_t rgb) const {
        auto pixels = probe();
        return !pixels.empty() &&
               std::all_of(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return p == rgb; });
    }

    bool showsOtherThan(std::uint32_t rgb) const {
        auto pixels = probe();
        return std::any_of(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return p != rgb; });
    }
};

XScreen* screen(benchmark::State& state) {
    static XScreen s;
    if (!s.ok) {
        state.SkipWithError("no X display: run scripts/bench-wayland");
        return nullptr;
    }
    s.measureOutput();
    if (s.width == 0) {
        state.SkipWithError("no nested output window on the X display");
        return nullptr;
    }
    // Each run starts from the bare desktop, with nothing of the last one left.
    if (!waitUntil([&] { return s.shows(desktopColour); }, 10s)) {
        state.SkipWithError("the screen does not show the #336699 desktop");
        return nullptr;
    }
    return &s;
}

// The X server's pointer button, as a hand lets go of it: straight through
// XTEST from this process, so that no helper program's start is in a figure.
void fakeButton(const XScreen& s, bool press) {
    xcb_test_fake_input(s.conn.get(), press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(s.conn.get());
}

void outputCounters(benchmark::State& state, const XScreen& s) {
    state.counters["width"] = s.width;
    state.counters["height"] = s.height;
}

// ---- processes ----

// The environment of a Wayland client: ours without DISPLAY, so nothing
// falls back to X, and with the given changes.
std::vector<std::string> waylandEnvironment(
    std::vector<std::pair<std::string, std::string>> changes = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY") continue;
        bool changed = std::any_of(changes.begin(), changes.end(),
                                   [&](const auto& c) { return c.first == name; });
        if (!changed) env.push_back(entry);
    }
    for (auto& [name, value] : changes) env.push_back(name + "=" + value);
    return env;
}

std::string logPath() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_wayland-child.log";
}

std::string logTail() {
    std::ifstream in(logPath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 400) text = text.substr(text.size() - 400);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A started program, killed and reaped when it goes out of scope.
class BenchChild {
public:
    BenchChild() = default;
    BenchChild(const BenchChild&) = delete;
    BenchChild& operator=(const BenchChild&) = delete;
    ~BenchChild() { stop(SIGKILL); }

    // Started with the search path; output appended to the child log.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr) {
        std::vector<char*> args, vars;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (env) {
            for (auto& v : *env) vars.push_back(const_cast<char*>(v.c_str()));
            vars.push_back(nullptr);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath().c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int err = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(),
                               env ? vars.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) pid_ = -1;
        return err == 0;
    }

    pid_t pid() const { return pid_; }

    // Reaps the child if it has ended; true while it runs.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t r = ::wait4(pid_, &status, WNOHANG, &usage_);
        if (r == 0) return true;
        if (r == pid_) status_ = status;
        pid_ = -1;
        return false;
    }

    // Blocks until it ends, so the moment of the exit is exact.
    void wait() {
        if (pid_ <= 0) return;
        int status = 0;
        while (::wait4(pid_, &status, 0, &usage_) < 0 && errno == EINTR) {
        }
        status_ = status;
        pid_ = -1;
    }

    // Ends it with `signal` if it still runs, and reaps it.
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        wait();
    }

    // True when it ended within `limit`.
    bool waitFor(clock_type::duration limit) {
        return waitUntil([&] { return !running(); }, limit);
    }

    bool exitedCleanly() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
    int status() const { return status_; }
    // Peak resident set in KiB, once reaped.
    long maxrssKiB() const { return usage_.ru_maxrss; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    rusage usage_{};
};

// Runs a short helper (xdotool) to its end.
bool run(const std::vector<std::string>& argv) {
    BenchChild c;
    if (!c.start(argv)) return false;
    c.wait();
    return c.exitedCleanly();
}

// A "Name: value kB" line of /proc/PID/status, or -1.
long statusKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

const char* program(benchmark::State& state) {
    const char* path = std::getenv("PEEKAROO_PROGRAM");
    if (!path || !*path) state.SkipWithError("PEEKAROO_PROGRAM is not set: run scripts/bench-wayland");
    return path && *path ? path : nullptr;
}

// A fresh home for one program run, removed afterwards.
// The serving part of a run that went on in the background: the process of
// `program` whose HOME is `home`; -1 when there is none.
pid_t findServer(const char* program, const std::string& home) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(program, ec);
    const std::string entry = "HOME=" + home;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        std::error_code gone;
        if (fs::read_symlink(process.path() / "exe", gone) != wanted || gone) continue;
        std::ifstream in(process.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(in, variable, '\0');)
            if (variable == entry) return pid_t(std::stol(process.path().filename().string()));
    }
    return -1;
}

struct FreshHome {
    std::string path;
    FreshHome() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/home-XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~FreshHome() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"HOME", path}, {"XDG_CONFIG_HOME", path + "/.config"}};
    }
};

double minOf(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double maxOf(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

// Each repetition a fresh process timed from outside; median, min and max.
void freshProcesses(benchmark::internal::Benchmark* b) {
    b->UseManualTime()
        ->Iterations(1)
        ->Repetitions(runs)
        ->ComputeStatistics("min", minOf)
        ->ComputeStatistics("max", maxOf)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
}

// ---- 1. exec to frozen overlay, as the user sees it ----

// Runs the program once an iteration, timed from its start until `shown`
// holds; then Escape, as a user cancels, and a wait until `gone` holds again.
// Sets the peak memory and whether Escape ended the program as counters.
template <class Shown, class Gone>
void timeOverlays(benchmark::State& state, const char* path, const std::vector<std::string>& env,
                  Shown shown, Gone gone, std::chrono::seconds limit, const std::string& what,
                  const std::vector<std::string>& args = {}) {
    long peak = 0;
    bool escaped = true;
    for (auto _ : state) {
        BenchChild peekaroo;
        const auto start = clock_type::now();
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!peekaroo.start(argv, &env)) {
            state.SkipWithError("cannot start the program");
            return;
        }
        bool showed = waitUntil([&] { return shown() || !peekaroo.running(); }, limit) &&
                      peekaroo.pid() > 0;
        const auto end = clock_type::now();
        if (!showed) {
            const std::string why = "no " + what + " within " + std::to_string(limit.count()) +
                                    " s: " + logTail();
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(seconds(end - start));
        run({"xdotool", "key", "Escape"});
        if (!peekaroo.waitFor(5s)) {
            escaped = false;
            peekaroo.stop(SIGTERM);
        }
        peak = peekaroo.maxrssKiB();
        if (!waitUntil(gone, 10s)) {
            state.SkipWithError("the overlay stayed after the program ended");
            return;
        }
    }
    state.counters["peak_kib"] = double(peak);
    state.counters["escape_ended_it"] = escaped ? 1 : 0;
}

// Start to the dimmed desktop on screen, with `args`; then Escape, as a
// user cancels. Each kind of run keeps one home for all its runs: the
// settings file exists after the first, as on a user's machine.
void peekarooOverlays(benchmark::State& state, const FreshHome& home,
                      const std::vector<std::string>& args = {}) {
    const char* path = program(state);
    XScreen* s = screen(state);
    if (!path || !s) return;
    const auto env = waylandEnvironment(home.env());
    timeOverlays(
        state, path, env, [&] { return s->shows(overlayColour); },
        [&] { return s->shows(desktopColour); }, 10s, "dimmed overlay", args);
    outputCounters(state, *s);
}

void BM_PeekarooOverlay(benchmark::State& state) {
    static FreshHome home;
    peekarooOverlays(state, home);
}
BENCHMARK(BM_PeekarooOverlay)->Apply(freshProcesses);

// The same for `peekaroo --markup`, whose text libraries open only after
// the overlay shows: its freeze should match the single shot's.
void BM_PeekarooMarkupOverlay(benchmark::State& state) {
    static FreshHome home;
    peekarooOverlays(state, home, {"--markup"});
}
BENCHMARK(BM_PeekarooMarkupOverlay)->Apply(freshProcesses);

// An agent's point on the same desktop, beside the command's start above:
// tools/call point written to a waiting `peekaroo mcp` (one for all runs,
// as an agent keeps its own) until the dimmed desktop shows; then Escape,
// and the declined answer read.
void BM_PointOverlay(benchmark::State& state) {
    const char* path = program(state);
    XScreen* s = screen(state);
    if (!path || !s) return;
    static FreshHome home;
    static const auto env = waylandEnvironment(home.env());
    static AgentServer server(path, "Show me", &env);
    static int id = 1;
    if (!server.ready()) {
        state.SkipWithError("peekaroo mcp did not answer initialize");
        return;
    }
    for (auto _ : state) {
        const auto start = clock_type::now();
        server.askToPoint(id++);
        if (!waitUntil([&] { return s->shows(overlayColour); }, 10s)) {
            state.SkipWithError(("no dimmed overlay within 10 s: " + logTail()).c_str());
            return;
        }
        state.SetIterationTime(seconds(clock_type::now() - start));
        run({"xdotool", "key", "Escape"});
        if (server.line().find("declined") == std::string::npos ||
            !waitUntil([&] { return s->shows(desktopColour); }, 10s)) {
            state.SkipWithError("Escape did not decline the point");
            return;
        }
    }
    outputCounters(state, *s);
}
BENCHMARK(BM_PointOverlay)->Apply(freshProcesses);

// slurp's translucent overlay, timed the same way: start to the first sign
// of it in the middle of the output.
void BM_SlurpOverlay(benchmark::State& state) {
    XScreen* s = screen(state);
    if (!s) return;
    const auto env = waylandEnvironment();
    for (auto _ : state) {
        BenchChild slurp;
        const auto start = clock_type::now();
        if (!slurp.start({"slurp"}, &env)) {
            state.SkipWithError("cannot start slurp");
            return;
        }
        bool shown =
            waitUntil([&] { return s->showsOtherThan(desktopColour) || !slurp.running(); }, 10s) &&
            slurp.pid() > 0;
        const auto end = clock_type::now();
        if (!shown) {
            state.SkipWithError(("no slurp overlay within 10 s: " + logTail()).c_str());
            return;
        }
        state.SetIterationTime(seconds(end - start));
        slurp.stop(SIGTERM);
        if (!waitUntil([&] { return s->shows(desktopColour); }, 10s)) {
            state.SkipWithError("slurp's overlay stayed after it ended");
            return;
        }
    }
    outputCounters(state, *s);
}
BENCHMARK(BM_SlurpOverlay)->Apply(freshProcesses);

// ---- 2. grim: the capture alone, written as PPM ----

void BM_GrimPpm(benchmark::State& state) {
    XScreen* s = screen(state);
    if (!s) return;
    const auto env = waylandEnvironment();
    const std::string file = peekaroo_bench::scratchPath("bench_wayland.ppm");
    long peak = 0;
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        BenchChild grim;
        const auto start = clock_type::now();
        if (!grim.start({"grim", "-t", "ppm", file}, &env)) {
            state.SkipWithError("cannot start grim");
            return;
        }
        grim.wait();
        const auto end = clock_type::now();
        std::error_code ec;
        bytes = fs::file_size(file, ec);
        if (!grim.exitedCleanly() || ec) {
            state.SkipWithError(("grim failed: " + logTail()).c_str());
            return;
        }
        state.SetIterationTime(seconds(end - start));
        peak = grim.maxrssKiB();
        fs::remove(file, ec);
    }
    outputCounters(state, *s);
    state.counters["peak_kib"] = double(peak);
    state.counters["ppm_bytes"] = double(bytes);
}
BENCHMARK(BM_GrimPpm)->Apply(freshProcesses);

// Starts the program and waits for its dimmed overlay; false, with the
// benchmark marked failed, if it never showed.
bool startToOverlay(benchmark::State& state, BenchChild& peekaroo, const char* path,
                    const std::vector<std::string>& env, const XScreen& s) {
    if (!peekaroo.start({path}, &env)) {
        state.SkipWithError("cannot start the program");
        return false;
    }
    if (!waitUntil([&] { return s.shows(overlayColour) || !peekaroo.running(); }, 10s) ||
        peekaroo.pid() <= 0) {
        state.SkipWithError(("no dimmed overlay within 10 s: " + logTail()).c_str());
        return false;
    }
    return true;
}

// ---- 3. memory of one real shot ----

// The shot.md under `home`, if one was written.
std::optional<fs::path> findShot(const std::string& home) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->path().filename() == "shot.md") return it->path();
    return std::nullopt;
}

// One shot on the output as it is (the script runs this at 3840x2160): the
// overlay, a drag, the shot written; then the program serves the clipboard.
// The time is start to shot.md on disk, drag included.
void BM_PeekarooShotMemory(benchmark::State& state) {
    const char* path = program(state);
    XScreen* s = screen(state);
    if (!path || !s) return;
    for (auto _ : state) {
        FreshHome home;
        const auto env = waylandEnvironment(home.env());
        BenchChild peekaroo;
        const auto start = clock_type::now();
        if (!startToOverlay(state, peekaroo, path, env, *s)) return;
        const int x = s->width / 4, y = s->height / 4;
        run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1",
             "mousemove", std::to_string(x + 150), std::to_string(y + 100), "mousemove",
             std::to_string(x + 300), std::to_string(y + 200), "mouseup", "1"});
        std::optional<fs::path> shot;
        if (!waitUntil([&] { return (shot = findShot(home.path)) || !peekaroo.running(); }, 30s) ||
            !shot) {
            state.SkipWithError(("no shot.md within 30 s: " + logTail()).c_str());
            return;
        }
        const auto end = clock_type::now();
        state.SetIterationTime(seconds(end - start));
        // The command returns once the shot is on the clipboard; its peak is
        // the whole shot's. A detached part of it serves the clipboard.
        if (!peekaroo.waitFor(10s)) {
            state.SkipWithError(("the command did not return after the shot: " + logTail()).c_str());
            return;
        }
        const pid_t server = findServer(path, home.path);
        // Serving: the pictures are given back after the shot; wait until
        // the resident size stops moving (5 equal readings 100 ms apart).
        long rss = -1, last = -2;
        int steady = 0;
        waitUntil(
            [&] {
                std::this_thread::sleep_for(100ms);
                rss = statusKiB(server, "VmRSS");
                steady = rss == last ? steady + 1 : 0;
                last = rss;
                return steady >= 5 || rss < 0;
            },
            5s);
        if (server <= 0 || rss < 0) {
            state.SkipWithError(("nothing stayed to serve the clipboard: " + logTail()).c_str());
            return;
        }
        ::kill(server, SIGTERM);
        state.counters["hwm_kib"] = double(peekaroo.maxrssKiB());
        state.counters["maxrss_kib"] = double(peekaroo.maxrssKiB());
        state.counters["serving_rss_kib"] = double(rss);
    }
    outputCounters(state, *s);
}
BENCHMARK(BM_PeekarooShotMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The CPU time the process spent, summed over its threads, in ns.
long long cpuNs(pid_t pid) {
    long long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        if (in >> ns) total += ns;
    }
    return total;
}

// A drag as the user makes it, the program's CPU per motion read from
// outside (/proc) after every motion was handled (the bytes a motion sends
// are counted by the scripted compositor's test); then the
// release, timed from the button coming up until the Xvfb screen shows the
// desktop again.
void BM_PeekarooDrag(benchmark::State& state) {
    const char* path = program(state);
    XScreen* s = screen(state);
    if (!path || !s) return;
    constexpr int motions = 100;
    double cpuUs = 0, thawMs = 0;
    for (auto _ : state) {
        FreshHome home;
        const auto env = waylandEnvironment(home.env());
        BenchChild peekaroo;
        if (!startToOverlay(state, peekaroo, path, env, *s)) return;
        const pid_t pid = peekaroo.pid();
        // Settled: no CPU used for 200 ms.
        auto settle = [&] {
            long long last = -1;
            waitUntil(
                [&] {
                    std::this_thread::sleep_for(200ms);
                    const long long now = cpuNs(pid);
                    const bool still = now == last;
                    last = now;
                    return still;
                },
                10s);
        };
        const int x = s->width / 8, y = s->height / 8;
        run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
        settle();
        const long long cpu0 = cpuNs(pid);
        // Out to most of the screen and back, one motion every 10 ms.
        std::vector<std::string> argv = {"xdotool"};
        for (int i = 1; i <= motions; ++i) {
            const int step = i <= motions / 2 ? i : motions - i + 1;
            argv.insert(argv.end(),
                        {"mousemove", std::to_string(x + step * (s->width * 6 / 8) / (motions / 2)),
                         std::to_string(y + step * (s->height * 6 / 8) / (motions / 2)), "sleep",
                         "0.01"});
        }
        run(argv);
        settle();
        const long long cpu1 = cpuNs(pid);
        const auto released = clock_type::now();
        fakeButton(*s, false);
        if (!waitUntil([&] { return s->shows(desktopColour); }, 10s)) {
            state.SkipWithError(("the screen did not thaw: " + logTail()).c_str());
            return;
        }
        const auto thawed = clock_type::now();
        state.SetIterationTime(seconds(thawed - released));
        cpuUs += double(cpu1 - cpu0) / 1000.0 / motions;
        thawMs += seconds(thawed - released) * 1000.0;
        peekaroo.waitFor(30s);
        if (const pid_t server = findServer(path, home.path); server > 0) ::kill(server, SIGTERM);
    }
    // Means over the runs.
    state.counters["cpu_us_per_motion"] = benchmark::Counter(cpuUs, benchmark::Counter::kAvgIterations);
    state.counters["thaw_ms"] = benchmark::Counter(thawMs, benchmark::Counter::kAvgIterations);
    outputCounters(state, *s);
}
BENCHMARK(BM_PeekarooDrag)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// slurp's selection ended the same way: from the button coming up until its
// overlay has left the screen. What the compositor itself needs to take an
// overlay off an output of this size, beside which Peekaroo's thaw is read.
void BM_SlurpRelease(benchmark::State& state) {
    XScreen* s = screen(state);
    if (!s) return;
    const auto env = waylandEnvironment();
    for (auto _ : state) {
        BenchChild slurp;
        if (!slurp.start({"slurp"}, &env)) {
            state.SkipWithError("cannot start slurp");
            return;
        }
        if (!waitUntil([&] { return s->showsOtherThan(desktopColour) || !slurp.running(); },
                       10s) ||
            slurp.pid() <= 0) {
            state.SkipWithError(("no slurp overlay within 10 s: " + logTail()).c_str());
            return;
        }
        // A small selection far from the probe, which stays under slurp's
        // translucent veil until the overlay goes.
        const int x = s->width / 8, y = s->height / 8;
        run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1",
             "mousemove", std::to_string(x + 100), std::to_string(y + 100)});
        std::this_thread::sleep_for(300ms);
        const auto released = clock_type::now();
        fakeButton(*s, false);
        if (!waitUntil([&] { return s->shows(desktopColour); }, 10s)) {
            state.SkipWithError("slurp's overlay stayed after the release");
            slurp.stop(SIGTERM);
            return;
        }
        state.SetIterationTime(seconds(clock_type::now() - released));
        if (!slurp.waitFor(5s)) slurp.stop(SIGTERM);
    }
    outputCounters(state, *s);
}
BENCHMARK(BM_SlurpRelease)->Apply(freshProcesses);

// ---- 4. one drag repaint of the overlay's buffer, in-process ----

// What `wl-paste -n` prints (the clipboard as another client reads it); ""
// when it fails.
std::string pasted() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    peekaroo::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "wl-paste", arg1[] = "-n";
    char* args[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    int err = posix_spawnp(&pid, args[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (err != 0) return {};
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, std::size_t(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// A whole shot, timed from the release (xdotool's return, which sends it
// last) until another client reads the new path from the clipboard; a fresh
// program each run. Arguments: readText in the settings file, and whether
// the run may ask sway which window is under the selection (SWAYSOCK).
void BM_ReleaseToClipboard(benchmark::State& state) {
    const char* path = program(state);
    XScreen* s = screen(state);
    if (!path || !s) return;
    const bool readText = state.range(0) != 0, ipc = state.range(1) != 0;
    for (auto _ : state) {
        FreshHome home;
        fs::create_directories(home.path + "/.config/Peekaroo");
        std::ofstream(home.path + "/.config/Peekaroo/settings.json")
            << (readText ? R"({"readText": true})" : R"({"readText": false})") << "\n";
        auto env = waylandEnvironment(home.env());
        if (!ipc) std::erase_if(env, [](const std::string& e) { return e.starts_with("SWAYSOCK="); });
        BenchChild peekaroo;
        if (!startToOverlay(state, peekaroo, path, env, *s)) return;
        // Over the middle of the output, where sway's tree has its windows.
        const int x = s->width / 2 - 500, y = s->height / 2 - 300;
        run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1",
             "mousemove", std::to_string(x + 500), std::to_string(y + 300), "mousemove",
             std::to_string(x + 1000), std::to_string(y + 600), "mouseup", "1"});
        const auto released = clock_type::now();
        const std::string wanted = "peekaroo: " + home.path + "/";
        bool readable = waitUntil([&] { return pasted().starts_with(wanted); }, 20s);
        const auto end = clock_type::now();
        if (!readable) {
            state.SkipWithError(("the clipboard never named the shot: " + logTail()).c_str());
            return;
        }
        state.SetIterationTime(seconds(end - released));
        peekaroo.waitFor(10s);
        const pid_t server = findServer(path, home.path);
        if (server > 0) ::kill(server, SIGTERM);
        waitUntil([&] { return findServer(path, home.path) <= 0; }, 10s);
    }
    outputCounters(state, *s);
}
BENCHMARK(BM_ReleaseToClipboard)
    ->ArgNames({"readText", "ipc"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Apply(freshProcesses);

// The window lookup itself, in-process: sway's get_tree asked and the window
// under the output's middle picked, as a shot does after the release.
void BM_WindowLookup(benchmark::State& state) {
    if (!std::getenv("SWAYSOCK")) {
        state.SkipWithError("SWAYSOCK is not set: run scripts/bench-wayland");
        return;
    }
    bool named = false;
    for (auto _ : state) {
        auto window = peekaroo::wayland::windowAt({960, 540});
        named = window.window.has_value();
        benchmark::DoNotOptimize(window);
    }
    state.counters["named"] = named ? 1 : 0;
}
BENCHMARK(BM_WindowLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

// A drag in progress at 3840x2160: the buffer about to be painted still
// holds the selection of two motions ago (the buffers alternate), 4 pixels
// smaller than the new one. Its area grown by the outline goes back to
// dimmed, the new selection is copied bright and framed. Argument: the
// selection's side, 0 for the whole screen.
void BM_Repaint(benchmark::State& state) {
    const int w = 3840, h = 2160;
    const Picture& picture = peekaroo_bench::cachedScreen(w, h);
    std::vector<std::uint8_t> buffer(std::size_t(w) * std::size_t(h) * 4);
    peekaroo::wayland::paintDimmed(buffer.data(), buffer.size(), picture);
    const int side = int(state.range(0));
    const Rectangle bounds = picture.rect();
    const Rectangle selection =
        side == 0 ? bounds : peekaroo_bench::centredSelection(picture, side, side);
    const Rectangle drawn{selection.x0, selection.y0, selection.x1 - 4, selection.y1 - 4};
    const int t = peekaroo::wayland::outlineThickness;

    const Rectangle restore = drawn.grow(t).intersect(bounds);
    const Rectangle bright = selection.intersect(bounds);
    const Rectangle framed = bright.grow(t).intersect(bounds);
    const Rectangle damage = peekaroo::wayland::unite(restore, framed);
    auto area = [](Rectangle r) { return double(r.width()) * double(r.height()); };

    for (auto _ : state) {
        peekaroo::wayland::repaintDimmed(buffer.data(), buffer.size(), picture, restore);
        peekaroo::wayland::paintBright(buffer.data(), buffer.size(), picture, bright);
        peekaroo::wayland::paintFrame(buffer.data(), buffer.size(), w, h, bright, t);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    // The frame writes the grown selection less the bright part.
    state.counters["bytes_written"] = 4 * (area(restore) + area(framed));
    state.counters["damage_bytes"] = 4 * area(damage);
    state.counters["buffer_bytes"] = double(buffer.size());
}
BENCHMARK(BM_Repaint)->ArgName("side")->Arg(200)->Arg(0)->Unit(benchmark::kMicrosecond);

// The first paint, for scale: the whole frozen picture dimmed into one of
// the two buffers.
void BM_FirstPaint(benchmark::State& state) {
    const int w = 3840, h = 2160;
    const Picture& picture = peekaroo_bench::cachedScreen(w, h);
    std::vector<std::uint8_t> buffer(std::size_t(w) * std::size_t(h) * 4);
    for (auto _ : state) {
        peekaroo::wayland::paintDimmed(buffer.data(), buffer.size(), picture);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes_written"] = double(buffer.size());
}
BENCHMARK(BM_FirstPaint)->Unit(benchmark::kMicrosecond);

// ---- 5. weston: exec to overlay, the picture from the desktop portal ----

// weston's output is 1920x1080 in an Xvfb of its own; the stand-in portal
// answers every Screenshot at once with a fresh copy of the picture written
// here, as a real portal writes a file for each request.
constexpr int westonWidth = 1920, westonHeight = 1080;

// 0: a solid #336699; 1: a believable desktop, whose PNG is bigger and
// costs more to decode, as a real screenshot's does.
Picture portalPicture(int kind) {
    if (kind == 1) return peekaroo_bench::screenContent(westonWidth, westonHeight);
    Picture p = Picture::make(westonWidth, westonHeight);
    for (int y = 0; y < westonHeight; ++y)
        for (int x = 0; x < westonWidth; ++x) {
            std::uint8_t* px = p.row(y) + 4 * x;
            px[0] = (desktopColour >> 16) & 0xFF;
            px[1] = (desktopColour >> 8) & 0xFF;
            px[2] = desktopColour & 0xFF;
            px[3] = 255;
        }
    return p;
}

// The probe patch as it looks once the overlay shows `p` dimmed.
std::vector<std::uint32_t> dimmedPatch(const XScreen& s, const Picture& p) {
    std::vector<std::uint32_t> patch;
    for (int y = s.probeY(); y < s.probeY() + XScreen::side; ++y)
        for (int x = s.probeX(); x < s.probeX() + XScreen::side; ++x) {
            const std::uint8_t* px = p.row(y) + 4 * x;
            patch.push_back(dim((std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2]));
        }
    return patch;
}

XScreen* westonScreen(benchmark::State& state) {
    static XScreen s;
    if (!s.ok) {
        state.SkipWithError("no X display: run scripts/bench-wayland");
        return nullptr;
    }
    s.measureOutput();
    if (s.width != westonWidth || s.height != westonHeight) {
        state.SkipWithError("no 1920x1080 weston window on the X display");
        return nullptr;
    }
    return &s;
}

// Start to the portal's picture dimmed on screen; then Escape.
void BM_WestonPortalOverlay(benchmark::State& state) {
    const char* path = program(state);
    const char* picturePath = std::getenv("PEEKAROO_PORTAL_PICTURE");
    if (!picturePath || !*picturePath || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("no portal picture or bus given: run scripts/bench-wayland");
        return;
    }
    XScreen* s = westonScreen(state);
    if (!path || !s) return;
    const Picture picture = portalPicture(int(state.range(0)));
    if (auto written = peekaroo::writePNG(picture, picturePath); !written) {
        state.SkipWithError(("cannot write the portal's picture: " + written.error().message).c_str());
        return;
    }
    const auto overlay = dimmedPatch(*s, picture);
    // weston's own screen where the probe looks: each run ends when it is back.
    const auto bare = s->probe();
    if (bare.empty() || bare == overlay) {
        state.SkipWithError("the screen shows something other than weston's own before the first run");
        return;
    }
    static FreshHome home;
    const auto env = waylandEnvironment(home.env());
    timeOverlays(
        state, path, env, [&] { return s->probe() == overlay; }, [&] { return s->probe() == bare; },
        30s, "dimmed portal picture");
    std::error_code ec;
    const auto bytes = fs::file_size(picturePath, ec);
    state.counters["width"] = s->width;
    state.counters["height"] = s->height;
    state.counters["png_bytes"] = ec ? -1.0 : double(bytes);
}
BENCHMARK(BM_WestonPortalOverlay)
    ->ArgName("picture")
    ->Arg(0)
    ->Arg(1)
    ->Apply(freshProcesses);

}  // namespace
