#include "mcp/pictures.hpp"

#include <spng.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/unique_fd.hpp"
#include "render/png.hpp"
#include "render/scale.hpp"

namespace peekaroo::mcp {

namespace {

bool opaque(const Picture& p) {
    for (int y = 0; y < p.height; ++y) {
        const std::uint8_t* row = p.row(y);
        for (int x = 0; x < p.width; ++x)
            if (row[4 * x + 3] != 255) return false;
    }
    return true;
}

Picture shrunkTo(const Picture& picture, int width, int height) {
    detail::ShrinkPlan plan{std::max(width, 1), std::max(height, 1),
                            double(width) / double(picture.width)};
    return detail::shrinkView(detail::viewOf(picture), plan, nullptr);
}

Result<std::string> encoded(spng_ctx* ctx) {
    int err = 0;
    std::size_t length = 0;
    std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx, &length, &err),
                                                       &std::free);
    if (!buffer) return std::unexpected(withCause("encode a picture", Error{spng_strerror(err)}));
    return std::string(static_cast<const char*>(buffer.get()), length);
}

// 5 bits a channel.
constexpr int binBits = 5;
constexpr std::size_t binCount = std::size_t(1) << (3 * binBits);

std::uint32_t binOf(const std::uint8_t* px) {
    constexpr int drop = 8 - binBits;
    return std::uint32_t(px[0] >> drop) << (2 * binBits) | std::uint32_t(px[1] >> drop) << binBits |
           std::uint32_t(px[2] >> drop);
}

}  // namespace

Result<std::string> encodePalettePNG(const Picture& picture) {
    // The most common colours, each the mean of the pixels in its bin, so
    // that text's few colours come through exactly; every other pixel takes
    // the nearest of them.
    std::vector<std::uint32_t> counts(binCount, 0);
    std::vector<std::array<std::uint64_t, 3>> sums(binCount, {0, 0, 0});
    for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t* row = picture.row(y);
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t* px = row + 4 * x;
            std::uint32_t bin = binOf(px);
            ++counts[bin];
            for (int c = 0; c < 3; ++c) sums[bin][c] += px[c];
        }
    }
    std::vector<std::uint32_t> used;
    for (std::uint32_t bin = 0; bin < binCount; ++bin)
        if (counts[bin]) used.push_back(bin);
    const std::size_t kept = std::min<std::size_t>(used.size(), 256);
    std::partial_sort(used.begin(), used.begin() + std::ptrdiff_t(kept), used.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return counts[a] > counts[b]; });

    spng_plte palette{};
    palette.n_entries = std::uint32_t(kept);
    std::vector<std::uint8_t> entryOf(binCount, 0);
    std::vector<bool> mapped(binCount, false);
    for (std::size_t i = 0; i < kept; ++i) {
        std::uint32_t bin = used[i];
        palette.entries[i].red = std::uint8_t(sums[bin][0] / counts[bin]);
        palette.entries[i].green = std::uint8_t(sums[bin][1] / counts[bin]);
        palette.entries[i].blue = std::uint8_t(sums[bin][2] / counts[bin]);
        entryOf[bin] = std::uint8_t(i);
        mapped[bin] = true;
    }
    for (std::size_t u = kept; u < used.size(); ++u) {
        std::uint32_t bin = used[u];
        int r = int(sums[bin][0] / counts[bin]), g = int(sums[bin][1] / counts[bin]),
            b = int(sums[bin][2] / counts[bin]);
        int best = 0, bestDistance = 1 << 30;
        for (std::size_t i = 0; i < kept; ++i) {
            int dr = r - palette.entries[i].red, dg = g - palette.entries[i].green,
                db = b - palette.entries[i].blue;
            int distance = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
            if (distance < bestDistance) bestDistance = distance, best = int(i);
        }
        entryOf[bin] = std::uint8_t(best);
    }
    std::string indices(std::size_t(picture.width) * std::size_t(picture.height), '\0');
    std::size_t at = 0;
    for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t* row = picture.row(y);
        for (int x = 0; x < picture.width; ++x) indices[at++] = char(entryOf[binOf(row + 4 * x)]);
    }

    CHandle<spng_ctx, spng_ctx_free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return fail("encode a picture: out of memory");
    spng_ihdr ihdr{};
    ihdr.width = std::uint32_t(picture.width);
    ihdr.height = std::uint32_t(picture.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    int err = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    if (!err) err = spng_set_ihdr(ctx.get(), &ihdr);
    if (!err) err = spng_set_plte(ctx.get(), &palette);
    if (!err) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 3);
    // Row filters only help pictures of many shades.
    if (!err) err = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    if (!err)
        err = spng_encode_image(ctx.get(), indices.data(), indices.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
    if (err) return std::unexpected(withCause("encode a picture", Error{spng_strerror(err)}));
    return encoded(ctx.get());
}

Result<std::string> encodePNG(const Picture& picture, int level, bool filtered) {
    CHandle<spng_ctx, spng_ctx_free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return fail("encode a picture: out of memory");

    const bool rgb = opaque(picture);
    std::string pixels;
    if (rgb) {
        pixels.resize(std::size_t(picture.width) * std::size_t(picture.height) * 3);
        std::uint8_t* out = reinterpret_cast<std::uint8_t*>(pixels.data());
        for (int y = 0; y < picture.height; ++y) {
            const std::uint8_t* row = picture.row(y);
            for (int x = 0; x < picture.width; ++x) {
                *out++ = row[4 * x];
                *out++ = row[4 * x + 1];
                *out++ = row[4 * x + 2];
            }
        }
    }
    spng_ihdr ihdr{};
    ihdr.width = std::uint32_t(picture.width);
    ihdr.height = std::uint32_t(picture.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = rgb ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;

    int err = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    if (!err) err = spng_set_ihdr(ctx.get(), &ihdr);
    if (!err) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level);
    if (!err && !filtered)
        err = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    if (!err) {
        if (rgb)
            err = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                                    SPNG_ENCODE_FINALIZE);
        else
            err = spng_encode_image(ctx.get(), picture.pixels.get(), picture.size(), SPNG_FMT_PNG,
                                    SPNG_ENCODE_FINALIZE);
    }
    if (err) return std::unexpected(withCause("encode a picture", Error{spng_strerror(err)}));
    return encoded(ctx.get());
}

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
    if (double(pngBytes.size()) * shrunkBy <= 1.25 * double(largestImageBytes)) {
        auto truecolour = encodePNG(picture, 6, true);
        if (!truecolour) return std::unexpected(truecolour.error());
        if (truecolour->size() <= largestImageBytes)
            return ResultPicture{std::move(*truecolour), picture.width, picture.height, false};
    }
    const Picture& source = picture;
    Picture smaller;
    const Picture* current = &source;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto encoded = encodePalettePNG(*current);
        if (!encoded) return std::unexpected(encoded.error());
        if (encoded->size() <= largestImageBytes)
            return ResultPicture{std::move(*encoded), current->width, current->height, false};
        double factor = std::sqrt(double(largestImageBytes) / double(encoded->size())) * 0.95;
        int width = int(current->width * factor);
        int height = int(current->height * factor);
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
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return std::uint32_t(std::uint8_t(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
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
