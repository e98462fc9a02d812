// A shot written and delivered as a front end does it: the settings read,
// folder, both pictures, shot.md, the sound file check and the sweep. The
// clipboard operation does nothing and no helper program is on PATH, so only
// Peekaroo's own work is timed.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/paths.hpp"
#include "screen_content.hpp"
#include "deliver/deliver.hpp"
#include "settings/settings.hpp"
#include "store/writer.hpp"

namespace {

using namespace peekaroo;

// HOME, the configuration folder, TMPDIR and the shot folder in one scratch
// folder; PATH an empty folder. "keepFor" "forever" keeps the sweep from
// touching anything but the settings file.
struct BenchWorld {
    std::string root;
    std::string shots;

    BenchWorld() {
        std::string pattern = joinPath({tempFolder(), "peekaroo-bench-XXXXXX"});
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
        shots = root + "/shots";
        std::filesystem::create_directories(root + "/config/Peekaroo");
        std::filesystem::create_directories(root + "/empty");
        std::FILE* file = std::fopen((root + "/config/Peekaroo/settings.json").c_str(), "w");
        if (!file) std::abort();
        std::fprintf(file, "{\"folder\": \"%s\", \"keepFor\": \"forever\"}\n", shots.c_str());
        std::fclose(file);
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("TMPDIR", root.c_str(), 1);
        setenv("PATH", (root + "/empty").c_str(), 1);
    }
    ~BenchWorld() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

void BM_shot(benchmark::State& state) {
    static BenchWorld world;
    const Picture& screen = peekaroo_bench::cachedScreen(int(state.range(0)), int(state.range(1)),
                                                         1, int(state.range(2)));
    const int selected = int(state.range(3));
    const Rectangle selection =
        peekaroo_bench::centredSelection(screen, selected, selected * 3 / 5);
    const auto shotTime = std::chrono::system_clock::now();
    const Delivery noClipboard{.clipboard = [](const ClipboardContent&) { return true; },
                               .afterClipboard = {},
                               .type = {}};

    for (auto _ : state) {
        const Settings current = loadSettings();
        auto written = writeShot(
            singleShot(screen, selection, shotTime, "xterm", "bench - shot writer", ""), current);
        if (written)
            deliverShot(*written, readingOf(*written, screen, current), current, noClipboard);
        state.PauseTiming();
        if (!written) state.SkipWithError("the shot was not written");
        // What an agent is handed: full.png and crop.png.
        for (std::size_t i = 0; written && i < written->pictures.size(); ++i) {
            std::error_code unknown;
            const auto bytes = std::filesystem::file_size(written->pictures[i], unknown);
            state.counters[i == 0 ? "crop_bytes" : "full_bytes"] = unknown ? -1 : double(bytes);
        }
        // Each shot finds its name free, as a real one almost always does.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(world.shots, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_shot)
    ->Args({1920, 1080, 0, 1000})
    ->Args({3840, 2160, 0, 1000})
    // A photo's grain over the whole 4K screen, every channel within 16:
    // full.png over what an agent takes, then the close-up as well.
    ->Args({3840, 2160, 16, 1000})
    ->Args({3840, 2160, 16, 1500})
    ->ArgNames({"width", "height", "grain", "selection"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
