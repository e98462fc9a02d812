// What the X server tells the X11 front end and our own code decodes: the
// keyboard table (any first key code, any symbols a key, any length) and
// the frozen screen's pixels in any visual the server may describe. A key
// code found for a symbol carries it; a picture is read only inside the
// rows it was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "check.hpp"
#include "x11/hotkey.hpp"
#include "x11/keymap.hpp"
#include "x11/pixels.hpp"

using namespace peekaroo;
using namespace peekaroo::x11;

namespace {

void keyboard(FuzzedDataProvider& input) {
    X11State x;
    x.minKeycode = input.ConsumeIntegral<std::uint8_t>();
    // Zero and -1 are drawn as well, so the lookups must cope with a symbol count that they cannot
    // divide or multiply by sensibly.
    x.keysymsPerKeycode = input.ConsumeIntegralInRange<int>(-1, 8);
    // 256 key codes with 8 symbols each make 2048, so the table can also be longer than any key
    // code reaches. It may equally stop in the middle of a key's symbols. The loop ends with the
    // input, which would otherwise add only zeros.
    const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 2100);
    for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i)
        x.keysyms.push_back(input.ConsumeIntegralInRange<xcb_keysym_t>(0, 80));
    // Drawn from the same small range as the table, so that a match is likely.
    const xcb_keysym_t wanted = input.ConsumeIntegralInRange<xcb_keysym_t>(0, 80);
    const std::uint8_t pressed = input.ConsumeIntegral<std::uint8_t>();

    const std::uint8_t code = keycodeFor(x, wanted);
    if (code != 0) {
        FUZZ_CHECK(code >= x.minKeycode);
        FUZZ_CHECK(keyCarries(x, code, wanted));
    }
    const xcb_keysym_t sym = keysymOf(x, pressed);
    if (sym != 0) FUZZ_CHECK(keyCarries(x, pressed, sym));
    // A key code below the first one would give a negative index: 5 with a first code of 8 is key
    // -3. It must carry nothing.
    if (pressed < x.minKeycode) FUZZ_CHECK(sym == 0 && !keyCarries(x, pressed, wanted));
}

void pixels(FuzzedDataProvider& input) {
    const std::uint32_t red = input.ConsumeIntegral<std::uint32_t>();
    const std::uint32_t green = input.ConsumeIntegral<std::uint32_t>();
    const std::uint32_t blue = input.ConsumeIntegral<std::uint32_t>();
    const std::uint8_t visualClass = input.ConsumeIntegralInRange<std::uint8_t>(0, 5);
    const int bitsPerPixel = input.PickValueInArray({1, 4, 8, 16, 24, 32, 0, 12, 64});
    const int pad = input.PickValueInArray({8, 16, 32, 0, 7, 64});
    const bool msbFirst = input.ConsumeBool();
    auto format = describeFormat(red, green, blue, visualClass, bitsPerPixel, pad, msbFirst);
    // A description that is refused ends the run here; the checks below hold only for accepted
    // formats.
    if (!format) return;
    const int width = input.ConsumeIntegralInRange<int>(1, 40);
    const int height = input.ConsumeIntegralInRange<int>(1, 40);
    const std::size_t stride = format->rowBytes(width);
    FUZZ_CHECK(stride >= std::size_t(width) * format->bytesPerPixel());
    std::vector<std::uint8_t> rows = input.ConsumeBytes<std::uint8_t>(stride * std::size_t(height));
    // ConsumeBytes returns fewer bytes when the input runs out. The zero fill gives the buffer the
    // full size that stride and height promise, without which the calls below would read past its
    // end.
    rows.resize(stride * std::size_t(height));
    const int x0 = input.ConsumeIntegralInRange<int>(0, width - 1);
    const int y0 = input.ConsumeIntegralInRange<int>(0, height - 1);
    // The right and bottom edges are exclusive and start one past x0 and y0, so the area has at
    // least one pixel and stays inside the picture: x0 = width - 1 leaves only width as the right
    // edge.
    const Rectangle area{x0, y0, input.ConsumeIntegralInRange<int>(x0 + 1, width),
                         input.ConsumeIntegralInRange<int>(y0 + 1, height)};
    Picture picture = pictureFromServer(*format, rows.data(), stride, area);
    FUZZ_CHECK(picture.width == area.width() && picture.height == area.height());
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) FUZZ_CHECK(picture.row(y)[4 * x + 3] == 255);
    // As large as all the rows together. What is written here is compared with nothing, so only a
    // crash or a sanitizer report would show a fault.
    std::vector<std::uint8_t> out(rows.size());
    toDimmed(*format, rows.data(), out.data(), std::size_t(width));
    toSent(*format, rows.data(), out.data(), std::size_t(width));
    (void)pixelValue(*format, 255, 255, 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The first draw picks the decoder, and the same provider then feeds it the rest of the input.
    if (input.ConsumeBool())
        keyboard(input);
    else
        pixels(input);
    return 0;
}
