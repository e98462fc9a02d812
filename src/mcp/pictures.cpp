/*
 * Makes a PNG fit the byte and side limits of a tool result, and turns bytes into base64 text.
 * pictureForResult goes from the least change to the greatest: the bytes as they came, a
 * truecolour encoding, a palette encoding, then palette encodings of ever smaller copies. It stops
 * at the first that fits, and an error from the reader or an encoder ends it at once.
 */
#include "mcp/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "render/png.hpp"
#include "render/scale.hpp"

namespace peekaroo::mcp {

namespace {

// The scale comes from the width alone; the height is the caller's, already rounded.
Picture shrunkTo(const Picture& picture, int width, int height) {
    detail::ShrinkPlan plan{std::max(width, 1), std::max(height, 1),
                            double(width) / double(picture.width)};
    return detail::shrinkView(detail::viewOf(picture), plan, nullptr);
}

}  // namespace

Result<ResultPicture> pictureForResult(std::string_view pngBytes) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pngBytes.data()),
                                        pngBytes.size());
    PngReader reader;
    if (auto opened = reader.open(bytes); !opened) return std::unexpected(opened.error());
    const Rectangle size = reader.rect();
    if (pngBytes.size() <= largestImageBytes &&
        std::max(size.width(), size.height()) <= largestImageSide)
        return ResultPicture{std::string(pngBytes), size.width(), size.height(), true};

    auto decoded = reader.whole();
    if (!decoded) return std::unexpected(decoded.error());
    Picture picture = std::move(*decoded);
    if (std::max(picture.width, picture.height) > largestImageSide) {
        detail::ShrinkPlan plan = detail::planShrink(picture.width, picture.height);
        picture = detail::shrinkView(detail::viewOf(picture), plan, nullptr);
    }
    // Measured on screens of text with and without a grain of noise over
    // them: the row filters and a harder level gain a few per cent, and only
    // where the file was just over the limit is that worth the time. A
    // palette of the screen's most common colours keeps text sharp at full
    // size where shrinking would blur it; only then are there fewer pixels.
    const double shrunkBy =
        double(picture.width) * picture.height / (double(size.width()) * size.height());
    // Guesses the new size from the share of pixels left. A file of 3,000,000 bytes brought from
    // 4000x2000 to 2000x1000 gives 750,000, under the bound of 1,250,000, so truecolour is tried.
    if (double(pngBytes.size()) * shrunkBy <= 1.25 * double(largestImageBytes)) {
        auto truecolour = encodePNG(picture, 6, true);
        if (!truecolour) return std::unexpected(truecolour.error());
        if (truecolour->size() <= largestImageBytes)
            return ResultPicture{std::move(*truecolour), picture.width, picture.height, false};
    }
    // Stays at this size through the loop. Each attempt shrinks from it and not from the last
    // copy, so the blur of repeated scaling does not add up.
    const Picture& source = picture;
    Picture smaller;
    const Picture* current = &source;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto encoded = encodePalettePNG(*current);
        if (!encoded) return std::unexpected(encoded.error());
        if (encoded->size() <= largestImageBytes)
            return ResultPicture{std::move(*encoded), current->width, current->height, false};
        // File size is taken to grow with the area, hence the square root, and 0.95 leaves a
        // margin. At 2,000,000 bytes the factor is about 0.67, so a width of 2000 becomes 1343.
        // The encoding was over the limit, so the factor stays below 0.95 and each copy is smaller
        // than the last.
        double factor = std::sqrt(double(largestImageBytes) / double(encoded->size())) * 0.95;
        int width = int(current->width * factor);
        int height = int(current->height * factor);
        // A very thin picture can round down to no pixels on one side.
        if (width < 1 || height < 1) break;
        smaller = shrunkTo(source, width, height);
        current = &smaller;
    }
    return fail("the picture does not fit in " + std::to_string(largestImageBytes) + " bytes");
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes, a started one included: 4 bytes give 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through uint8_t because char may be signed, and a byte of 0x80 or more would then set
    // the higher bits of v.
    auto at = [&](std::size_t k) { return std::uint32_t(std::uint8_t(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One byte left over gives two digits and "==", two give three digits and "=": "M" becomes
    // "TQ==".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += rest == 2 ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace peekaroo::mcp
