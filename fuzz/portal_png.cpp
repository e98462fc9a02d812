// Any bytes as the portal's picture: the reader either refuses them or
// gives a picture of the size its header claims, the same whether decoded
// whole or row by row.
#include <cstdint>
#include <cstring>
#include <span>

#include "check.hpp"
#include "render/png.hpp"

using namespace peekaroo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    PngReader whole;
    if (!whole.open(bytes)) return 0;
    const Rectangle rect = whole.rect();
    FUZZ_CHECK(rect.width() > 0 && rect.height() > 0);
    FUZZ_CHECK(rect.width() <= int(largestPictureSide) && rect.height() <= int(largestPictureSide));
    auto picture = whole.whole();
    if (picture) FUZZ_CHECK(picture->width == rect.width() && picture->height == rect.height());

    PngReader rows;
    FUZZ_CHECK(rows.open(bytes));
    FUZZ_CHECK(rows.rect() == rect);
    if (rows.interlaced()) return 0;
    int next = 0;
    bool same = true;
    auto decoded = rows.rows([&](int y, const std::uint8_t* row) {
        FUZZ_CHECK(y == next++);
        if (picture) same = same && std::memcmp(row, picture->row(y), picture->stride()) == 0;
    });
    if (decoded) FUZZ_CHECK(next == rect.height());
    if (decoded && picture) FUZZ_CHECK(same);
    return 0;
}
