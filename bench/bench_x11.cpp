// The X11 freeze and drag, on the X server named by DISPLAY (scripts/bench-x11
// starts Xvfb at 1920x1080 and at 3840x2160): the time from the hotkey to the
// painted overlay, beside the floor of a bare GetImage and banded PutImage of
// the same screen, and the cost and bytes sent of one drag repaint.
#include <benchmark/benchmark.h>

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "agent_server.hpp"
#include "settings/settings.hpp"
#include "x11/finish.hpp"
#include "x11/overlay.hpp"
#include "x11/shm.hpp"
#include "x11/pixels.hpp"
#include "x11/session.hpp"
#include "x11/state.hpp"

namespace {

using namespace peekaroo;
using namespace peekaroo::x11;

// One prepared session for all benchmarks, as runX11 makes it.
struct BenchSession {
    CHandle<xcb_connection_t, xcb_disconnect> conn;
    X11State x;
    bool ok = false;
    bool sharedMemory = false;  // usable on this server

    BenchSession() {
        conn.reset(xcb_connect(nullptr, nullptr));
        if (xcb_connection_has_error(conn.get())) return;
        x.conn = conn.get();
        x.screen = xcb_setup_roots_iterator(xcb_get_setup(x.conn)).data;
        x.root = x.screen->root;
        sharedMemory = sharedMemoryUsable(x.conn);
        internAtoms(x);
        makeCursor(x);
        makeOverlay(x);
        roundTrip(x.conn);
        ok = true;
    }
};

BenchSession& session(benchmark::State& state) {
    static BenchSession s;
    if (!s.ok) state.SkipWithError("no X display: run scripts/bench-x11");
    return s;
}

void screenCounters(benchmark::State& state, const X11State& x) {
    state.counters["width"] = x.screen->width_in_pixels;
    state.counters["height"] = x.screen->height_in_pixels;
}

// Bytes this process has written so far (the X connection is the only
// writer while a benchmark runs).
long long bytesWritten() {
    std::FILE* io = std::fopen("/proc/self/io", "re");
    if (!io) return 0;
    char line[128];
    long long value = 0;
    while (std::fgets(line, sizeof line, io))
        if (std::sscanf(line, "wchar: %lld", &value) == 1) break;
    std::fclose(io);
    return value;
}

// Hotkey to painted overlay: capture, conversion, dimmed upload, map and
// grabs, until the server has processed all of it. Argument: 1 through
// memory shared with the server (as on a local display), 0 through the
// socket (a remote one).
void BM_Freeze(benchmark::State& state) {
    auto& s = session(state);
    if (!s.ok) return;
    s.x.sharedMemory = state.range(0) != 0;
    if (s.x.sharedMemory && !s.sharedMemory) {
        state.SkipWithError("the server offers no shared memory");
        return;
    }
    for (auto _ : state) {
        beginShot(s.x, loadSettings());
        roundTrip(s.x.conn);
        state.PauseTiming();
        cancelShot(s.x);
        state.ResumeTiming();
    }
    screenCounters(state, s.x);
}
BENCHMARK(BM_Freeze)->ArgName("shared")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same screen read and written back in bands, nothing else.
void BM_GetImagePutImageFloor(benchmark::State& state) {
    auto& s = session(state);
    if (!s.ok) return;
    X11State& x = s.x;
    int w = x.screen->width_in_pixels, h = x.screen->height_in_pixels;
    xcb_pixmap_t pixmap = xcb_generate_id(x.conn);
    xcb_create_pixmap(x.conn, x.screen->root_depth, pixmap, x.root, std::uint16_t(w),
                      std::uint16_t(h));
    int rows = bandRows(w);
    for (auto _ : state) {
        auto image = reply<xcb_get_image_reply>(
            x.conn, xcb_get_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root, 0, 0, std::uint16_t(w),
                                  std::uint16_t(h), 0xFFFFFFFFu));
        if (!image) {
            state.SkipWithError("GetImage failed");
            break;
        }
        const std::uint8_t* data = xcb_get_image_data(image.get());
        for (int b = 0; b < h; b += rows) {
            int n = std::min(rows, h - b);
            xcb_put_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, x.gc, std::uint16_t(w),
                          std::uint16_t(n), 0, std::int16_t(b), 0, x.screen->root_depth,
                          std::uint32_t(std::size_t(w) * std::size_t(n) * 4),
                          data + std::size_t(b) * std::size_t(w) * 4);
        }
        roundTrip(x.conn);
    }
    xcb_free_pixmap(x.conn, pixmap);
    screenCounters(state, x);
}
BENCHMARK(BM_GetImagePutImageFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// One drag repaint, the selection moving by one pixel each time (what the
// server gets after a motion). Argument: selection side in pixels (0: the
// whole screen).
void BM_Motion(benchmark::State& state) {
    auto& s = session(state);
    if (!s.ok) return;
    X11State& x = s.x;
    beginShot(x, loadSettings());
    roundTrip(x.conn);
    if (!x.shot) {
        state.SkipWithError("the screen could not be frozen");
        return;
    }
    int side = int(state.range(0));
    ActiveShot& shot = *x.shot;
    startDrag(x, {0, 0});
    Point far = side == 0 ? Point{x.shot->image.width, x.shot->image.height} : Point{side, side};
    long long bytes = 0;
    int step = 0;
    for (auto _ : state) {
        shot.current = {far.x - (step & 1), far.y - (step & 1)};
        ++step;
        long long before = bytesWritten();
        paintOverlay(x);
        xcb_flush(x.conn);
        bytes += bytesWritten() - before;
        roundTrip(x.conn);
    }
    cancelShot(x);
    state.counters["bytes_per_motion"] =
        benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
    screenCounters(state, x);
}
BENCHMARK(BM_Motion)
    ->ArgNames({"side"})
    ->Arg(200)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The freeze as the user meets it, measured from outside: a program of its
// own (scripts/bench-x11 starts it, on a root of the solid colour #c86432)
// waits for its hotkeys; each round presses Ctrl+Shift+1 (or 2) through XTEST and
// polls the screen's last pixel (bottom right, drawn last) until it shows
// its dimmed value, then
// presses Escape and leaves the program idle for a second, so that every
// freeze meets fresh memory as the user's does. Skipped unless
// PEEKAROO_COLD_FREEZE is set.
xcb_extension_t xtestExtension = {"XTEST", 0};

// XTEST FakeInput, laid out as the extension's protocol defines it: a key,
// a button or a move of the pointer (to x, y on `root`).
void fakeInput(xcb_connection_t* conn, std::uint8_t type, std::uint8_t detail,
               xcb_window_t root = 0, std::int16_t x = 0, std::int16_t y = 0) {
    struct {
        std::uint8_t major = 0, minor = 0;
        std::uint16_t length = 0;
        std::uint8_t type = 0, detail = 0;
        std::uint16_t pad0 = 0;
        std::uint32_t time = 0, root = 0, pad1[2] = {};
        std::int16_t x = 0, y = 0;
        std::uint8_t pad2[7] = {};
        std::uint8_t device = 0;
    } request;
    static_assert(sizeof request == 36);
    request.type = type;
    request.detail = detail;
    request.root = root;
    request.x = x;
    request.y = y;
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    const xcb_protocol_request_t protocol = {2, &xtestExtension, 2, 1};
    xcb_send_request(conn, 0, parts + 2, &protocol);
    xcb_flush(conn);
}

void fakeKey(xcb_connection_t* conn, bool press, xcb_keycode_t key) {
    fakeInput(conn, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key);
}

xcb_keycode_t keyFor(xcb_connection_t* conn, xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = reply<xcb_get_keyboard_mapping_reply>(
        conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, std::uint8_t(count)));
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int k = 0; k < count; ++k)
        if (syms[k * map->keysyms_per_keycode] == sym) return xcb_keycode_t(setup->min_keycode + k);
    return 0;
}

std::array<int, 3> lastPixel(xcb_connection_t* conn, const xcb_screen_t* screen) {
    auto image = reply<xcb_get_image_reply>(
        conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                            std::int16_t(screen->width_in_pixels - 1),
                            std::int16_t(screen->height_in_pixels - 1), 1, 1, 0xFFFFFFFFu));
    if (!image || xcb_get_image_data_length(image.get()) < 4) return {-1, -1, -1};
    const std::uint8_t* p = xcb_get_image_data(image.get());
    return {p[2], p[1], p[0]};
}

// The root the script paints (#c86432), as the overlay shows it dimmed.
constexpr std::array<int, 3> rootBright{0xc8, 0x64, 0x32};
constexpr std::array<int, 3> rootDimmed{rootBright[0] * 82 / 100, rootBright[1] * 82 / 100,
                                        rootBright[2] * 82 / 100};

// Polls the screen's last pixel until it shows `colour`; false after 20 s.
bool waitForLastPixel(xcb_connection_t* conn, const xcb_screen_t* screen,
                      std::array<int, 3> colour) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lastPixel(conn, screen) != colour)
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

// Ten fresh rounds, timed by hand, with their spread.
void coldRounds(benchmark::internal::Benchmark* b) {
    b->Iterations(1)
        ->Repetitions(10)
        ->ReportAggregatesOnly(true)
        ->UseManualTime()
        ->ComputeStatistics("min", [](const std::vector<double>& v) {
            return *std::min_element(v.begin(), v.end());
        })
        ->ComputeStatistics("max", [](const std::vector<double>& v) {
            return *std::max_element(v.begin(), v.end());
        })
        ->Unit(benchmark::kMillisecond);
}

void BM_ColdFreezeFromOutside(benchmark::State& state) {
    if (!std::getenv("PEEKAROO_COLD_FREEZE")) {
        state.SkipWithError("needs the waiting program: run scripts/bench-x11");
        return;
    }
    CHandle<xcb_connection_t, xcb_disconnect> conn(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(conn.get())) {
        state.SkipWithError("no X display");
        return;
    }
    xcb_connection_t* c = conn.get();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_keycode_t control = keyFor(c, 0xFFE3), shift = keyFor(c, 0xFFE1),
                        one = keyFor(c, xcb_keysym_t('0' + state.range(0))),
                        escape = keyFor(c, 0xFF1B);
    // Ctrl+Shift+1 freezes for a single spot, Ctrl+Shift+2 for a marked-up
    // shot, which opens its text libraries only after the picture shows.
    state.SetLabel(state.range(0) == 2 ? "marked-up" : "single");
    const std::array<int, 3> bright = rootBright, dim = rootDimmed;
    auto waitFor = [&](std::array<int, 3> colour) { return waitForLastPixel(c, screen, colour); };
    if (lastPixel(c, screen) != bright) {
        state.SkipWithError("the root is not #c86432");
        return;
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // idle, as between uses
        fakeKey(c, true, control);
        fakeKey(c, true, shift);
        auto pressed = std::chrono::steady_clock::now();
        fakeKey(c, true, one);
        bool shown = waitFor(dim);
        auto seen = std::chrono::steady_clock::now();
        fakeKey(c, false, one);
        fakeKey(c, false, shift);
        fakeKey(c, false, control);
        if (!shown) {
            state.SkipWithError("the dimmed screen never showed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(seen - pressed).count());
        fakeKey(c, true, escape);
        fakeKey(c, false, escape);
        if (!waitFor(bright)) {
            state.SkipWithError("Escape did not take the overlay down");
            break;
        }
    }
    state.counters["width"] = screen->width_in_pixels;
    state.counters["height"] = screen->height_in_pixels;
}
BENCHMARK(BM_ColdFreezeFromOutside)
    ->Arg(1)
    ->Arg(2)
    ->Apply(coldRounds);

// An agent's point as the person meets it, beside the hotkey's freeze in the
// same run: tools/call point written to a waiting `peekaroo mcp` (the
// resident program running, so the request goes through its door) until
// the screen's last pixel shows dimmed; then a drag through XTEST, and the
// time from the release to the answer's line as a counter. Skipped unless
// PEEKAROO_POINT_BINARY names the program (scripts/bench-x11 sets it, with
// readText off so that the answer's time is the program's own).
void BM_PointFreezeFromOutside(benchmark::State& state) {
    const char* binary = std::getenv("PEEKAROO_POINT_BINARY");
    if (!binary) {
        state.SkipWithError("needs the waiting program: run scripts/bench-x11");
        return;
    }
    CHandle<xcb_connection_t, xcb_disconnect> conn(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(conn.get())) {
        state.SkipWithError("no X display");
        return;
    }
    xcb_connection_t* c = conn.get();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::array<int, 3> bright = rootBright, dim = rootDimmed;
    auto waitFor = [&](std::array<int, 3> colour) { return waitForLastPixel(c, screen, colour); };
    // One server for all rounds, as an agent keeps its own.
    static AgentServer server(binary, "Show me");
    static int id = 1;
    if (!server.ready()) {
        state.SkipWithError("peekaroo mcp did not answer initialize");
        return;
    }
    double answered = 0;
    int rounds = 0;
    for (auto _ : state) {
        ++rounds;
        std::this_thread::sleep_for(std::chrono::seconds(1));  // idle, as between uses
        auto asked = std::chrono::steady_clock::now();
        server.askToPoint(id++);
        bool shown = waitFor(dim);
        auto seen = std::chrono::steady_clock::now();
        if (!shown) {
            state.SkipWithError("the dimmed screen never showed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(seen - asked).count());
        fakeInput(c, XCB_MOTION_NOTIFY, 0, screen->root, 200, 200);
        fakeInput(c, XCB_BUTTON_PRESS, 1, screen->root, 0, 0);
        fakeInput(c, XCB_MOTION_NOTIFY, 0, screen->root, 600, 500);
        auto released = std::chrono::steady_clock::now();
        fakeInput(c, XCB_BUTTON_RELEASE, 1, screen->root, 0, 0);
        const std::string answer = server.line();
        answered += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count();
        if (answer.find("\"result\"") == std::string::npos || !waitFor(bright)) {
            state.SkipWithError("the point was not answered with a shot");
            break;
        }
    }
    state.counters["answer_ms"] = benchmark::Counter(answered / double(std::max(1, rounds)));
}
BENCHMARK(BM_PointFreezeFromOutside)->Apply(coldRounds);

// The client's share of the freeze: the dimmed copy of a screen of the given
// size, ready for upload.
void BM_Dim(benchmark::State& state) {
    std::size_t count = std::size_t(state.range(0)) * std::size_t(state.range(1));
    std::vector<std::uint8_t> server(count * 4, 0x5A), dimmed(count * 4);
    for (auto _ : state) {
        serverToDimmed(server.data(), dimmed.data(), count);
        benchmark::DoNotOptimize(dimmed.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(count) * 4);
}
BENCHMARK(BM_Dim)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
