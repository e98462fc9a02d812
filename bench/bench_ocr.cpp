// The time from a selection to its text, and the memory the reading takes:
// reads a 1000x600 selection from the top left of a PNG (a screenshot of a
// terminal full of text) as a shot would, without its low priority and with
// a budget no reading reaches, and prints the time, the text's size and the
// process's memory after.
#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <string>

#include "core/files.hpp"
#include "ocr/ocr.hpp"
#include "render/png.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_ocr SCREENSHOT.png\n");
        return 2;
    }
    auto bytes = peekaroo::readWholeFile(argv[1]);
    peekaroo::PngReader reader;
    std::optional<peekaroo::Picture> screen;
    if (bytes && reader.open({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}))
        if (auto whole = reader.whole()) screen = std::move(*whole);
    if (!screen || screen->width < 1000 || screen->height < 600) {
        std::fprintf(stderr, "need a PNG of at least 1000x600\n");
        return 1;
    }
    peekaroo::Picture selection = peekaroo::Picture::make(1000, 600);
    for (int y = 0; y < 600; ++y)
        std::copy_n(screen->row(y), selection.stride(), selection.row(y));
    screen.reset();
    // The engine loaded and its data checked, as saveShot does before the thread.
    if (auto ready = peekaroo::textEngineReady(); !ready) {
        std::fprintf(stderr, "%s\n", ready.error().message.c_str());
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto text = peekaroo::readPictureText(selection, std::chrono::minutes(5));
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    if (!text) return 1;
    std::printf("time to text: %.0f ms, %zu bytes of text\n", took.count(), text->size());
    auto rollup = peekaroo::readWholeFile("/proc/self/smaps_rollup");
    auto status = peekaroo::readWholeFile("/proc/self/status");
    for (const std::string* all : {rollup ? &*rollup : nullptr, status ? &*status : nullptr}) {
        if (!all) continue;
        std::size_t at = 0;
        while (at < all->size()) {
            std::size_t end = all->find('\n', at);
            if (end == std::string::npos) end = all->size();
            std::string line = all->substr(at, end - at);
            for (const char* key : {"Pss:", "Private_Clean:", "Private_Dirty:", "VmHWM:", "VmRSS:"})
                if (line.starts_with(key)) std::printf("%s\n", line.c_str());
            at = end + 1;
        }
    }
    return 0;
}
