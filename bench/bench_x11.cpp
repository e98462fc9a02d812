// The X11 freeze and drag, on the X server named by DISPLAY (scripts/bench-x11
// starts Xvfb at 1920x1080 and at 3840x2160): the time from the hotkey to the
// painted overlay, beside the floor of a bare GetImage and banded PutImage of
// the same screen, and the cost and bytes sent of one drag repaint.
#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "x11/overlay.hpp"
#include "x11/pixels.hpp"
#include "x11/session.hpp"
#include "x11/state.hpp"

namespace {

using namespace peekaroo;
using namespace peekaroo::x11;

// One prepared session for all benchmarks, as runX11 makes it.
struct benchSession {
    CHandle<xcb_connection_t, xcb_disconnect> conn;
    x11State x;
    bool ok = false;

    benchSession() {
        conn.reset(xcb_connect(nullptr, nullptr));
        if (xcb_connection_has_error(conn.get())) return;
        x.conn = conn.get();
        x.screen = xcb_setup_roots_iterator(xcb_get_setup(x.conn)).data;
        x.root = x.screen->root;
        internAtoms(x);
        makeCursor(x);
        makeOverlay(x);
        roundTrip(x.conn);
        ok = true;
    }
};

benchSession& session(benchmark::State& state) {
    static benchSession s;
    if (!s.ok) state.SkipWithError("no X display: run scripts/bench-x11");
    return s;
}

void screenCounters(benchmark::State& state, const x11State& x) {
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
// grabs, until the server has processed all of it.
void BM_Freeze(benchmark::State& state) {
    auto& s = session(state);
    if (!s.ok) return;
    for (auto _ : state) {
        begin(s.x);
        roundTrip(s.x.conn);
        state.PauseTiming();
        cancel(s.x);
        state.ResumeTiming();
    }
    screenCounters(state, s.x);
}
BENCHMARK(BM_Freeze)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same screen read and written back in bands, nothing else.
void BM_GetImagePutImageFloor(benchmark::State& state) {
    auto& s = session(state);
    if (!s.ok) return;
    x11State& x = s.x;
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

// One drag repaint. Arguments: selection side in pixels (0: the whole
// screen), and 1 to copy from the server's undimmed pixmap or 0 to upload
// the selection from the frozen picture.
void BM_Motion(benchmark::State& state) {
    auto& s = session(state);
    if (!s.ok) return;
    x11State& x = s.x;
    begin(x);
    roundTrip(x.conn);
    int side = int(state.range(0));
    x.dragging = true;
    x.start = {0, 0};
    x.current = side == 0 ? point{x.screen->width_in_pixels, x.screen->height_in_pixels}
                          : point{side, side};
    xcb_pixmap_t bright = x.bright;
    if (state.range(1) == 0) x.bright = 0;
    long long bytes = 0;
    for (auto _ : state) {
        long long before = bytesWritten();
        paint(x);
        xcb_flush(x.conn);
        bytes += bytesWritten() - before;
        roundTrip(x.conn);
    }
    x.bright = bright;
    cancel(x);
    state.counters["bytes_per_motion"] =
        benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
    screenCounters(state, x);
}
BENCHMARK(BM_Motion)
    ->ArgNames({"side", "copy"})
    ->Args({200, 1})
    ->Args({0, 1})
    ->Args({200, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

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
