/*
 * Shrinks a picture by averaging blocks of source pixels, or copies it at its own size, and on the
 * way can dim what lies outside a bright rectangle. planShrink chooses the output size, splitInto
 * cuts both axes into blocks, and shrinkView picks 16-bit sums when the blocks are small enough
 * and 32-bit sums otherwise. Both ways first add the source rows of a block into one line of
 * channel sums, then add up its columns and divide. Shrinking makes the result opaque, while
 * copying and dimming keep the source's alpha. A PixelView just points at pixels, so the picture
 * behind it must outlive the call.
 */
#include "render/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace peekaroo::detail {

// Checks at compile time that dimValue is floor(v * 65 / 100) for every byte, 200 giving 130 for
// example. A change to its constant that breaks this stops the build instead of shifting colours.
static_assert([] {
    for (std::uint32_t v = 0; v < 256; ++v)
        if (dimValue(v) != v * 65 / 100) return false;
    return true;
}());

// Tries every sum that d bytes can reach, 0 to 255 * d, for each block size up to maxSmallCount.
// Raising that bound beyond what the multiply can divide exactly therefore fails to compile.
static_assert([] {
    for (std::uint32_t d = 1; d <= maxSmallCount; ++d)
        for (std::uint32_t n = 0; n <= 255 * d; ++n)
            if (smallDivide(n, d) != n / d) return false;
    return true;
}());

namespace {

// Source spans of the output rows or columns: output k averages source
// indices [start[k], end[k]). Blocks differ in length by at most one.
struct Blocks {
    std::vector<int> start, end;
    int shortest = 0, longest = 0;
};

// Five source columns into two give [0, 2) and [2, 5), so shortest is 2 and longest 3. Each end is
// computed as the next start is, so when shrinking, the blocks cover the source without gaps or
// overlap. The products are 64-bit to keep large sides from overflowing.
Blocks splitInto(int source, int target) {
    Blocks b;
    b.start.resize(std::size_t(target));
    b.end.resize(std::size_t(target));
    b.shortest = source;
    for (int k = 0; k < target; ++k) {
        auto a = int(std::int64_t(source) * k / target);
        auto e = int(std::int64_t(source) * (k + 1) / target);
        // With more blocks than source pixels some spans would be empty, and their average a
        // division by zero; such a block takes one pixel, which its neighbour may share.
        if (e <= a) e = a + 1;
        b.start[std::size_t(k)] = a;
        b.end[std::size_t(k)] = e;
        b.shortest = std::min(b.shortest, e - a);
        b.longest = std::max(b.longest, e - a);
    }
    return b;
}

// Rows outside the bright rectangle are dimmed whole, rows crossing it on
// both sides of it.
void dimOutside(std::uint8_t* row, int y, int width, const Rectangle& bright) {
    // bright is in output pixels and must lie within the row's width unless it is empty. An empty
    // one leaves nothing bright, so the whole row is dimmed.
    if (y < bright.y0 || y >= bright.y1 || bright.empty()) {
        dimPixels(row, row, width);
        return;
    }
    // In a row 10 wide with bright from 3 to 7, this dims pixels 0 to 2 and the next call 7 to 9.
    dimPixels(row, row, bright.x0);
    dimPixels(row + 4 * std::size_t(bright.x1), row + 4 * std::size_t(bright.x1),
              width - bright.x1);
}

// Every block has at most maxFastCount pixels, so its sums fit 16 bits and
// its division is a multiply. Columns are reduced `narrow` at a time plus
// one for the wider blocks.
void reduceColumns(const std::uint16_t* sums, const Blocks& columns, int narrow,
                   std::uint32_t narrowReciprocal, std::uint32_t wideReciprocal,
                   std::uint8_t* out) {
    const int width = int(columns.start.size());
    for (int j = 0; j < width; ++j) {
        const std::uint16_t* s = sums + 4 * std::size_t(columns.start[std::size_t(j)]);
        std::uint32_t r = s[0], g = s[1], b = s[2];
        for (int k = 1; k < narrow; ++k) {
            r += s[4 * k];
            g += s[4 * k + 1];
            b += s[4 * k + 2];
        }
        std::uint32_t reciprocal = narrowReciprocal;
        // Blocks here are either narrow or narrow + 1 columns long, and the divisor must match: in
        // the split of five into two, at a height of 2, the first block divides by 4 and the
        // second by 6.
        if (columns.end[std::size_t(j)] - columns.start[std::size_t(j)] > narrow) {
            r += s[4 * narrow];
            g += s[4 * narrow + 1];
            b += s[4 * narrow + 2];
            reciprocal = wideReciprocal;
        }
        std::uint8_t* o = out + 4 * std::size_t(j);
        o[0] = std::uint8_t(fastDivide(r, reciprocal));
        o[1] = std::uint8_t(fastDivide(g, reciprocal));
        o[2] = std::uint8_t(fastDivide(b, reciprocal));
        o[3] = 255;
    }
}

#if defined(__SSE2__)
// Two output pixels per step: their block sums side by side in eight 16-bit
// lanes, divided by multiplying. The extra column of a wide block is always
// loaded and masked off for narrow ones, so there is no branch to mispredict;
// `sums` has four spare lanes at its end for the last block's load.
template <int Narrow>
void reduceColumnsSmall(const std::uint16_t* sums, const Blocks& columns, const std::uint8_t* wide,
                        int narrow, std::uint32_t height, std::uint8_t* out) {
    // A width known at compile time lets the compiler unroll the loop in blockSum; 0 means the
    // run-time value is used.
    if constexpr (Narrow > 0) narrow = Narrow;
    const int width = int(columns.start.size());
    auto half = [](std::uint16_t v) { return _mm_set1_epi16(std::int16_t(v)); };
    // The pixel counts of a narrow and of a wide block. The two-entry tables below are indexed by
    // wide[j], 0 or 1, in this same order.
    const std::uint32_t dn = height * std::uint32_t(narrow), dw = dn + height;
    const __m128i multiplier[2] = {half(smallMultiplier(dn)), half(smallMultiplier(dw))};
    const __m128i keep[2] = {half(smallKeep(dn)), half(smallKeep(dw))};
    const __m128i extra[2] = {_mm_setzero_si128(), _mm_set1_epi32(-1)};
    const __m128i alpha = _mm_set1_epi32(std::int32_t(0xFF000000u));

    auto blockSum = [&](int j) {
        const std::uint16_t* s = sums + 4 * std::size_t(columns.start[std::size_t(j)]);
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        for (int k = 1; k < narrow; ++k)
            v = _mm_add_epi16(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 4 * k)));
        // For a narrow block this is the column after its end, which for the last block lies past
        // the row: hence the four spare lanes. The mask then clears it.
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 4 * narrow));
        return _mm_add_epi16(v, _mm_and_si128(last, extra[wide[j]]));
    };
    auto pair = [](const __m128i* table, int a, int b) {
        return _mm_unpacklo_epi64(table[a], table[b]);
    };

    int j = 0;
    for (; j + 2 <= width; j += 2) {
        const __m128i v = _mm_unpacklo_epi64(blockSum(j), blockSum(j + 1));
        const int a = wide[j], b = wide[j + 1];
        // The high half of a 16-bit product is always smaller than a non-zero v, so it can't
        // divide by 1, which happens for blocks of a single pixel. The term masked by keep is
        // there to make that up.
        const __m128i q = _mm_add_epi16(_mm_mulhi_epu16(v, pair(multiplier, a, b)),
                                        _mm_and_si128(v, pair(keep, a, b)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * std::size_t(j)),
                         _mm_or_si128(_mm_packus_epi16(q, q), alpha));
    }
    // An odd width leaves one pixel. It is written as 4 bytes, because the 8-byte store above
    // would run past the end of the output row.
    if (j < width) {
        const __m128i v = blockSum(j);
        const __m128i q =
            _mm_add_epi16(_mm_mulhi_epu16(v, multiplier[wide[j]]), _mm_and_si128(v, keep[wide[j]]));
        const auto pixel = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(q, q))) | 0xFF000000u;
        std::memcpy(out + 4 * std::size_t(j), &pixel, 4);
    }
}
#endif

void shrinkFast(PixelView source, const Blocks& rows, const Blocks& columns, Picture& out,
                const Rectangle* bright) {
    const std::size_t lanes = 4 * std::size_t(source.width);
    // Four lanes per source column, and four more for the load past the last block in
    // reduceColumnsSmall.
    auto sums = std::make_unique<std::uint16_t[]>(lanes + 4);
    std::uint16_t* acc = sums.get();
    const int narrow = columns.shortest;
#if defined(__SSE2__)
    // Judged by the largest block there can be, so that one choice holds for every row and column
    // of the picture.
    const bool small = std::uint32_t(rows.longest) * std::uint32_t(narrow + 1) <= maxSmallCount;
    std::vector<std::uint8_t> wide(columns.start.size());
    for (std::size_t j = 0; j < wide.size(); ++j)
        wide[j] = columns.end[j] - columns.start[j] > narrow ? 1 : 0;
#endif

    for (int i = 0; i < out.height; ++i) {
        const int ya = rows.start[std::size_t(i)], yb = rows.end[std::size_t(i)];
        const std::uint8_t* first = source.row(ya);
        // The first row is assigned, not added, which also clears the sums of the previous output
        // row without a separate pass.
        for (std::size_t k = 0; k < lanes; ++k) acc[k] = first[k];
        for (int y = ya + 1; y < yb; ++y) {
            const std::uint8_t* r = source.row(y);
            for (std::size_t k = 0; k < lanes; ++k) acc[k] = std::uint16_t(acc[k] + r[k]);
        }
        const auto height = std::uint32_t(yb - ya);
        std::uint8_t* o = out.row(i);
#if defined(__SSE2__)
        if (small) {
            switch (narrow) {
                case 1:
                    reduceColumnsSmall<1>(acc, columns, wide.data(), narrow, height, o);
                    break;
                case 2:
                    reduceColumnsSmall<2>(acc, columns, wide.data(), narrow, height, o);
                    break;
                default:
                    reduceColumnsSmall<0>(acc, columns, wide.data(), narrow, height, o);
            }
            if (bright) dimOutside(o, i, out.width, *bright);
            continue;
        }
#endif
        // Worked out anew for each output row, since rows also come in two heights and the divisor
        // is the height times the width.
        const std::uint32_t narrowReciprocal = fastReciprocal(height * std::uint32_t(narrow));
        const std::uint32_t wideReciprocal = fastReciprocal(height * std::uint32_t(narrow + 1));
        reduceColumns(acc, columns, narrow, narrowReciprocal, wideReciprocal, o);
        if (bright) dimOutside(o, i, out.width, *bright);
    }
}

// Blocks too large for 16-bit sums (pictures many times the longest side):
// 32-bit sums and a true division, exactly as the averages are defined.
void shrinkWide(PixelView source, const Blocks& rows, const Blocks& columns, Picture& out,
                const Rectangle* bright) {
    const std::size_t lanes = 4 * std::size_t(source.width);
    std::vector<std::uint32_t> acc(lanes);
    for (int i = 0; i < out.height; ++i) {
        const int ya = rows.start[std::size_t(i)], yb = rows.end[std::size_t(i)];
        // The sums are shared by all output rows, so what the previous one left must go before
        // adding.
        std::fill(acc.begin(), acc.end(), 0u);
        for (int y = ya; y < yb; ++y) {
            const std::uint8_t* r = source.row(y);
            for (std::size_t k = 0; k < lanes; ++k) acc[k] += r[k];
        }
        std::uint8_t* o = out.row(i);
        for (int j = 0; j < out.width; ++j) {
            const int xa = columns.start[std::size_t(j)], xb = columns.end[std::size_t(j)];
            std::uint32_t sum[3] = {0, 0, 0};
            for (int x = xa; x < xb; ++x)
                for (int c = 0; c < 3; ++c) sum[c] += acc[4 * std::size_t(x) + std::size_t(c)];
            // The real size of this block, taken from its own spans, so this path doesn't need the
            // block widths to be within one of each other.
            const auto count = std::uint32_t(xb - xa) * std::uint32_t(yb - ya);
            for (int c = 0; c < 3; ++c) o[4 * j + c] = std::uint8_t(sum[c] / count);
            o[4 * j + 3] = 255;
        }
        if (bright) dimOutside(o, i, out.width, *bright);
    }
}

}  // namespace

PixelView viewOf(const Picture& picture) {
    return {picture.pixels.get(), picture.width, picture.height, picture.stride()};
}

// The area must lie inside the picture. The stride stays that of the whole picture, so stepping
// down a row skips the pixels beside the area.
PixelView viewOf(const Picture& picture, Rectangle area) {
    return {picture.row(area.y0) + 4 * std::size_t(area.x0), area.width(), area.height(),
            picture.stride()};
}

ShrinkPlan planShrink(int width, int height) {
    const int longest = std::max(width, height);
    // The scale is exactly 1.0 here, and callers compare with 1 to choose a copy. Otherwise 3840
    // by 2160 gets the scale 2000 / 3840 and becomes 2000 by 1125.
    if (longest <= longestSide) return {width, height, 1.0};
    const double scale = double(longestSide) / double(longest);
    auto size = [scale](int side) {
        int scaled = int(std::floor(double(side) * scale + 0.5));
        // A sliver many thousand times longer than wide would round to
        // nothing, which no PNG can hold; keep one pixel of it.
        if (scaled < 1 && side > 0) scaled = 1;
        return scaled;
    };
    return {size(width), size(height), scale};
}

// The top left corner rounds down and the bottom right one to the nearest pixel: at scale 0.5, a
// span from 3 to 7 becomes 1 to 4. Scale 1 changes nothing.
Rectangle scaleRectangle(Rectangle r, double scale) {
    auto down = [scale](int v) { return int(std::floor(double(v) * scale)); };
    auto nearest = [scale](int v) { return int(std::floor(double(v) * scale + 0.5)); };
    return Rectangle::canonical(down(r.x0), down(r.y0), nearest(r.x1), nearest(r.y1));
}

Picture shrinkView(PixelView source, const ShrinkPlan& plan, const Rectangle* bright) {
    Picture out = Picture::make(plan.width, plan.height);
    if (plan.width == 0 || plan.height == 0) return out;
    const Blocks rows = splitInto(source.height, plan.height);
    const Blocks columns = splitInto(source.width, plan.width);
    // The first test keeps a block's sums within 16 bits, the second ensures the two block widths
    // that the fast path relies on. From 3840 by 2160, blocks are at most 2 by 2.
    if (std::uint32_t(rows.longest) * std::uint32_t(columns.longest) <= maxFastCount &&
        columns.longest - columns.shortest <= 1)
        shrinkFast(source, rows, columns, out, bright);
    else
        shrinkWide(source, rows, columns, out, bright);
    return out;
}

Picture copyView(PixelView source, const Rectangle* bright) {
    Picture out = Picture::make(source.width, source.height);
    const std::size_t rowBytes = 4 * std::size_t(source.width);
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* s = source.row(y);
        std::uint8_t* o = out.row(y);
        if (!bright) {
            std::memcpy(o, s, rowBytes);
        } else if (y < bright->y0 || y >= bright->y1 || bright->empty()) {
            dimPixels(o, s, source.width);
        } else {
            // Byte offsets into the row. bright must lie within the view, as right - left is
            // unsigned and the last count is what remains after x1.
            const std::size_t left = 4 * std::size_t(bright->x0);
            const std::size_t right = 4 * std::size_t(bright->x1);
            dimPixels(o, s, bright->x0);
            std::memcpy(o + left, s + left, right - left);
            dimPixels(o + right, s + right, source.width - bright->x1);
        }
    }
    return out;
}

// target may be the same row as source, as dimOutside uses it: every pixel is read before it is
// written. A count of 0 does nothing.
void dimPixels(std::uint8_t* target, const std::uint8_t* source, int count) {
    int i = 0;
#if defined(__SSE2__)
    // Four pixels at a time: widen to 16 bits, keep the high half of the
    // product with the multiplier, narrow again and put the alpha back.
    const __m128i zero = _mm_setzero_si128();
    const __m128i multiplier = _mm_set1_epi16(std::int16_t(dimMultiplier));
    const __m128i alpha = _mm_set1_epi32(std::int32_t(0xFF000000u));
    for (; i + 4 <= count; i += 4) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 4 * std::size_t(i)));
        const __m128i lo = _mm_mulhi_epu16(_mm_unpacklo_epi8(v, zero), multiplier);
        const __m128i hi = _mm_mulhi_epu16(_mm_unpackhi_epi8(v, zero), multiplier);
        // The multiplication dimmed the alpha bytes too, so they are masked out and taken from the
        // source again.
        const __m128i d = _mm_or_si128(_mm_andnot_si128(alpha, _mm_packus_epi16(lo, hi)),
                                       _mm_and_si128(alpha, v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 4 * std::size_t(i)), d);
    }
#endif
    // Takes what is left after the steps of four, 2 pixels out of 10, or the whole row where SSE2
    // isn't available.
    for (; i < count; ++i) {
        const std::uint8_t* s = source + 4 * std::size_t(i);
        std::uint8_t* t = target + 4 * std::size_t(i);
        t[0] = dimValue(s[0]);
        t[1] = dimValue(s[1]);
        t[2] = dimValue(s[2]);
        t[3] = s[3];
    }
}

}  // namespace peekaroo::detail
