// What a compositor sends that our own code decodes: the pixels of a
// screencopy buffer (any size, stride and format), read only inside the
// buffer. Its events are decoded by libwayland against the protocol's XML.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "wayland/capture.hpp"
#include "wayland/state.hpp"

using namespace peekaroo;

namespace {

// The sizes are drawn first and whatever input is left becomes the pixel bytes, so the buffer is
// often shorter than stride times height.
void buffer(FuzzedDataProvider& input) {
    static constexpr std::uint32_t formats[] = {WL_SHM_FORMAT_ARGB8888, WL_SHM_FORMAT_XRGB8888,
                                                WL_SHM_FORMAT_ABGR8888, WL_SHM_FORMAT_XBGR8888};
    const int width = input.ConsumeIntegralInRange<int>(1, 64);
    const int height = input.ConsumeIntegralInRange<int>(1, 64);
    // A stride below width * 4 makes rows overlap, and 0 makes each row start at the same byte.
    const std::size_t stride = input.ConsumeIntegralInRange<std::size_t>(0, 400);
    // A random 32-bit number would hardly ever be a listed format, so half the runs pick one from
    // the list and the others mostly try the refusal.
    const std::uint32_t format = input.ConsumeBool() ? input.PickValueInArray(formats)
                                                     : input.ConsumeIntegral<std::uint32_t>();
    const bool invert = input.ConsumeBool();
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    auto picture = wayland::imageFromBuffer(bytes.data(), bytes.size(), width, height, stride,
                                            format, invert);
    bool known = false;
    for (std::uint32_t f : formats) known = known || f == format;
    FUZZ_CHECK(bool(picture) == known);
    if (!picture) return;
    FUZZ_CHECK(picture->width == width && picture->height == height);
    const bool swap = format == WL_SHM_FORMAT_ARGB8888 || format == WL_SHM_FORMAT_XRGB8888;
    for (int y = 0; y < height; ++y) {
        // An inverted buffer has its bottom row first: with height 3, source row 0 is expected in
        // picture row 2.
        const std::uint8_t* out = picture->row(invert ? height - 1 - y : y);
        for (int x = 0; x < width; ++x) {
            const std::size_t at = stride * std::size_t(y) + std::size_t(x) * 4;
            const std::uint8_t* px = out + 4 * x;
            // A pixel counts only when all four of its bytes are there. With stride 8 and 10
            // bytes, the pixel at x 0, y 1 starts at 8 and would end at 12, so it must be all
            // zero, alpha included.
            if (at + 4 > bytes.size()) {
                FUZZ_CHECK(px[0] == 0 && px[1] == 0 && px[2] == 0 && px[3] == 0);
                continue;
            }
            // The picture holds red, green, blue, alpha. ARGB8888 and XRGB8888 are little-endian
            // words, blue first in memory, so red comes from byte 2. The buffer's fourth byte is
            // ignored, even where the format has alpha.
            FUZZ_CHECK(px[0] == bytes[at + (swap ? 2 : 0)]);
            FUZZ_CHECK(px[1] == bytes[at + 1]);
            FUZZ_CHECK(px[2] == bytes[at + (swap ? 0 : 2)]);
            FUZZ_CHECK(px[3] == 255);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    buffer(input);
    return 0;
}
