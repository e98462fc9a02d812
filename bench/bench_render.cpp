// The pixel work and PNG writing of one shot, at the two common screen sizes,
// with a 1000 x 600 selection in the middle of the screen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "render/png.hpp"
#include "render/render.hpp"
#include "screen_content.hpp"

namespace {

using namespace peekaroo;
using peekaroo_bench::cachedScreen;
using peekaroo_bench::centredSelection;

const Picture& screenFor(const benchmark::State& state) {
    return cachedScreen(int(state.range(0)), int(state.range(1)));
}

Rectangle selectionFor(const Picture& screen) {
    return centredSelection(screen, 1000, 600);
}

void screenSizes(benchmark::internal::Benchmark* b) {
    // The two arguments are width and height, read back by screenFor. With UseRealTime the wall
    // clock counts, so waiting and work on other threads are included.
    b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_shrink(benchmark::State& state) {
    const Picture& screen = screenFor(state);
    for (auto _ : state) {
        ShrunkPicture shrunk = shrink(screen);
        // Keeps the compiler from dropping a result nothing else reads. The picture is also freed
        // within the iteration, so its allocation and release are part of the time.
        benchmark::DoNotOptimize(shrunk.picture.pixels.get());
    }
}
BENCHMARK(BM_shrink)->Apply(screenSizes);

void BM_full(benchmark::State& state) {
    const Picture& screen = screenFor(state);
    const Rectangle selection = selectionFor(screen);
    for (auto _ : state) {
        FullPicture f = full(screen, selection);
        benchmark::DoNotOptimize(f.picture.pixels.get());
    }
}
BENCHMARK(BM_full)->Apply(screenSizes);

void BM_crop(benchmark::State& state) {
    const Picture& screen = screenFor(state);
    const Rectangle selection = selectionFor(screen);
    for (auto _ : state) {
        Picture c = crop(screen, selection);
        benchmark::DoNotOptimize(c.pixels.get());
    }
}
BENCHMARK(BM_crop)->Apply(screenSizes);

// Everything a shot does to pixels before encoding: full and crop.
void BM_pixelWork(benchmark::State& state) {
    const Picture& screen = screenFor(state);
    const Rectangle selection = selectionFor(screen);
    for (auto _ : state) {
        // Both results live until the iteration ends, so the memory of the two pictures is held at
        // once, unlike in BM_full and BM_crop.
        FullPicture f = full(screen, selection);
        Picture c = crop(screen, selection);
        benchmark::DoNotOptimize(f.picture.pixels.get());
        benchmark::DoNotOptimize(c.pixels.get());
    }
}
BENCHMARK(BM_pixelWork)->Apply(screenSizes);

// The flags choose at compile time which files the loop writes. Both pictures are made before the
// loop, so only encoding and writing are timed.
template <bool Full, bool Crop>
void BM_writePNG(benchmark::State& state) {
    const Picture& screen = screenFor(state);
    const Rectangle selection = selectionFor(screen);
    const FullPicture f = full(screen, selection);
    const Picture c = crop(screen, selection);
    const std::string fullPath = peekaroo_bench::scratchPath("full.png");
    const std::string cropPath = peekaroo_bench::scratchPath("crop.png");
    for (auto _ : state) {
        if constexpr (Full) {
            // SkipWithError marks the run failed but does not leave the loop body, so with both
            // flags set the crop is still tried in this iteration.
            if (!writePNG(f.picture, fullPath)) state.SkipWithError("full.png not written");
        }
        if constexpr (Crop) {
            if (!writePNG(c, cropPath)) state.SkipWithError("crop.png not written");
        }
    }
    // A variant that wrote one file has nothing to remove for the other; that failure is ignored.
    std::remove(fullPath.c_str());
    std::remove(cropPath.c_str());
}
BENCHMARK(BM_writePNG<true, false>)->Name("BM_writePNG_full")->Apply(screenSizes);
BENCHMARK(BM_writePNG<false, true>)->Name("BM_writePNG_crop")->Apply(screenSizes);
BENCHMARK(BM_writePNG<true, true>)->Name("BM_writePNG_both")->Apply(screenSizes);

// full.png of a 4K screen under a photo's grain (every channel within 16),
// over what an agent takes as it is: the exact PNG at the writer's level
// against the palette PNG at zlib levels 1 and 3, with the bytes each makes.
void BM_grainFull(benchmark::State& state) {
    const Picture& screen = cachedScreen(3840, 2160, 1, 16);
    const FullPicture f = full(screen, selectionFor(screen));
    // The first argument picks the encoder and the second its level: {1, 3} is the palette PNG at
    // level 3, {0, 1} the exact PNG at level 1.
    const int level = int(state.range(1));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = state.range(0) ? encodePalettePNG(f.picture, level)
                                  : encodePNG(f.picture, level, false);
        if (!png) state.SkipWithError("not encoded");
        // Holds the size from the last iteration, or 0 if encoding failed.
        bytes = png ? png->size() : 0;
    }
    state.counters["bytes"] = double(bytes);
    // How far the palette moved the pixels: the largest change of a channel,
    // and the share of pixels left exactly as they were.
    if (state.range(0)) {
        // Encoded once more because each timed result is gone when its iteration ends. This and
        // the comparison below run after the loop and are not timed.
        auto png = encodePalettePNG(f.picture, level);
        PngReader reader;
        // The view only borrows the bytes of png, so png has to outlive the decoding.
        const std::span<const std::uint8_t> view(
            reinterpret_cast<const std::uint8_t*>(png ? png->data() : nullptr),
            png ? png->size() : 0);
        // A failed encoding stops at the first test, and a picture the reader cannot open takes
        // the same failing branch, so back holds a picture only when every step worked.
        auto back =
            png && reader.open(view) ? reader.whole() : Result<Picture>(fail("not encoded"));
        if (!back) {
            state.SkipWithError("not decoded");
            return;
        }
        int largest = 0;
        std::size_t exact = 0, within8 = 0, within16 = 0;
        for (int y = 0; y < f.picture.height; ++y)
            for (int x = 0; x < f.picture.width; ++x) {
                const std::uint8_t* a = f.picture.row(y) + 4 * x;
                const std::uint8_t* b = back->row(y) + 4 * x;
                int here = 0;
                // The pixel's error is its largest change over the first three channels; the
                // fourth byte is not compared. Changes of 2, 0 and 9 give 9, which counts towards
                // within16 but not within8 or exact.
                for (int c = 0; c < 3; ++c) here = std::max(here, std::abs(int(a[c]) - int(b[c])));
                largest = std::max(largest, here);
                exact += here == 0;
                // The counts are cumulative: an unchanged pixel adds to all three.
                within8 += here <= 8;
                within16 += here <= 16;
            }
        state.counters["largest_error"] = largest;
        // Converting the width first makes the multiplication run in double, so it cannot overflow
        // an int.
        const double count = double(f.picture.width) * f.picture.height;
        state.counters["exact_share"] = double(exact) / count;
        state.counters["within_8"] = double(within8) / count;
        state.counters["within_16"] = double(within16) / count;
    }
}
BENCHMARK(BM_grainFull)
    ->ArgNames({"palette", "level"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
