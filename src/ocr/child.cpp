// The reading child: loads the engine, reads the pictures the program sends
// and answers with their texts.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/helper.hpp"
#include "ocr/limits.hpp"
#include "ocr/ocr.hpp"

namespace peekaroo {
namespace {

// A picture as the reading child receives it; empty when the frame is not
// one.
Picture pictureOf(const std::string& frame) {
    FrameReader in(frame);
    int width = int(in.u32()), height = int(in.u32());
    if (width <= 0 || height <= 0 || long(width) * height > largestRead) return Picture::make(0, 0);
    std::string_view pixels = in.raw(std::size_t(width) * std::size_t(height) * 4);
    if (!in.ok()) return Picture::make(0, 0);
    Picture picture = Picture::make(width, height);
    for (int y = 0; y < height; ++y)
        std::memcpy(picture.row(y), pixels.data() + std::size_t(y) * picture.stride(),
                    picture.stride());
    return picture;
}

}  // namespace

// The reading child: loads the engine, says whether it is ready, reads the
// pictures it is given and answers with their texts.
int serveReading(int fd) {
    // The engine's OpenMP threads, one per core unless told, fight each
    // other and the rest of the machine for a picture this small: one
    // thread reads a selection faster on two busy cores and as fast on
    // many idle ones. OpenMP reads this once, as the engine loads.
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    auto ready = textEngineReady();
    FrameWriter hello;
    hello.u32(ready ? 1 : 0).text(ready ? "" : ready.error().message);
    if (!sendFrame(fd, hello.bytes()) || !ready) return 0;
    auto count = receiveFrame(fd);
    if (!count) return 0;
    FrameReader countIn(*count);
    const std::uint32_t pieces = countIn.u32();
    if (!countIn.ok()) return 0;
    std::vector<Picture> pictures;
    for (std::uint32_t i = 0; i < pieces; ++i) {
        auto frame = receiveFrame(fd);
        if (!frame) return 0;
        pictures.push_back(pictureOf(*frame));
    }
    // Lowest priority for the reading and the engine's own helpers, which
    // inherit it; the loading before was at the program's, since the text
    // waits for it.
    ::setpriority(PRIO_PROCESS, 0, 19);
    // Each picture has the budget of a single shot's, but all of them
    // together only the clock's limit, past which the program stops
    // waiting for the answer.
    const auto clockEnd = std::chrono::steady_clock::now() + readingClockLimit;
    std::vector<std::string> texts;
    for (Picture& picture : pictures) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            clockEnd - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            texts.emplace_back();
            continue;
        }
        auto text = readPictureText(picture, readingBudget, nullptr, left);
        if (!text) {
            FrameWriter out;
            out.u32(0).text(text.error().message);
            (void)sendFrame(fd, out.bytes());
            return 0;
        }
        texts.push_back(std::move(*text));
        picture = Picture::make(0, 0);
    }
    FrameWriter out;
    out.u32(1).text("");
    for (const std::string& text : texts) out.text(text);
    (void)sendFrame(fd, out.bytes());
    return 0;
}

}  // namespace peekaroo
