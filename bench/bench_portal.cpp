// The portal path from the portal's answer to the frozen pictures: the file
// the desktop wrote (a 3840x2160 PNG of a believable screen, written by
// Peekaroo's own encoder) opened, decoded, cut per screen and deleted, beside
// a bare libspng decode of the same file to RGBA. sliceDesktop deletes its
// file, so every iteration gets a fresh copy, made outside the timed part.
#include <benchmark/benchmark.h>

#include <spng.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "screen_content.hpp"
#include "wayland/portal.hpp"
#include "wayland/state.hpp"

namespace {

namespace fs = std::filesystem;
using peekaroo::Picture;

constexpr int width = 3840, height = 2160;

// The desktop's file, written once and removed when the program ends.
struct ScratchFile {
    std::string path;
    ~ScratchFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

const std::string& sourceFile() {
    static const ScratchFile file = [] {
        ScratchFile f{peekaroo_bench::scratchPath("portal-source.png")};
        if (!peekaroo::writePNG(peekaroo_bench::cachedScreen(width, height), f.path))
            throw std::runtime_error("cannot write " + f.path);
        return f;
    }();
    return file.path;
}

// One 4K screen, or the same desktop as two 1920x2160 screens side by side
// (each then gets a copy of its half).
void BM_SliceDesktop(benchmark::State& state) {
    const int screens = int(state.range(0));
    const std::string answer = peekaroo_bench::scratchPath("portal-answer.png");
    const std::string uri = "file://" + answer;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(sourceFile(), answer, fs::copy_options::overwrite_existing);
        auto app = std::make_unique<peekaroo::wayland::WlApp>();
        for (int i = 0; i < screens; ++i) {
            auto screen = std::make_unique<peekaroo::wayland::WlScreen>();
            screen->x = i * (width / screens);
            screen->width = width / screens;
            screen->height = height;
            app->screens.push_back(std::move(screen));
        }
        state.ResumeTiming();
        auto result = peekaroo::wayland::sliceDesktop(*app, uri);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(app->screens[0]->shot->pixels.get());
        app.reset();  // freed inside the timing, as the bare decode's memory is
    }
    state.SetLabel(std::to_string(screens) + " screen(s)");
}
BENCHMARK(BM_SliceDesktop)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// libspng alone: the file read and decoded to 8-bit RGBA into fresh memory,
// with its default checks (crc = 1) or with the CRCs skipped as the program
// skips them (crc = 0).
void BM_BareSpngDecode(benchmark::State& state) {
    const bool checkCrc = state.range(0) != 0;
    for (auto _ : state) {
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(sourceFile().c_str(), "rbe"),
                                                                std::fclose);
        std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
        if (!file || !ctx) {
            state.SkipWithError("cannot open the file");
            break;
        }
        if (!checkCrc) spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
        std::size_t size = 0;
        if (spng_set_png_file(ctx.get(), file.get()) ||
            spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) {
            state.SkipWithError("not a PNG");
            break;
        }
        auto pixels = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        if (spng_decode_image(ctx.get(), pixels.get(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(pixels.get());
    }
    state.SetLabel(checkCrc ? "CRCs checked" : "CRCs skipped");
}
BENCHMARK(BM_BareSpngDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
