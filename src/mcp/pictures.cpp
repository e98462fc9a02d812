#include "mcp/pictures.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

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
    detail::shrinkPlan plan{std::max(width, 1), std::max(height, 1),
                            double(width) / double(picture.width)};
    return detail::shrinkView(detail::viewOf(picture), plan, nullptr);
}

}  // namespace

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
    std::size_t length = 0;
    std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &length, &err),
                                                      &std::free);
    if (!buffer) return std::unexpected(withCause("encode a picture", Error{spng_strerror(err)}));
    return std::string(static_cast<const char*>(buffer.get()), length);
}

Result<resultPicture> pictureForResult(std::string_view pngBytes) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pngBytes.data()),
                                        pngBytes.size());
    pngReader reader;
    if (auto opened = reader.open(bytes); !opened) return std::unexpected(opened.error());
    const Rectangle size = reader.rect();
    if (pngBytes.size() <= largestImageBytes &&
        std::max(size.width(), size.height()) <= largestImageSide)
        return resultPicture{std::string(pngBytes), size.width(), size.height(), true};

    auto decoded = reader.whole();
    if (!decoded) return std::unexpected(decoded.error());
    Picture picture = std::move(*decoded);
    if (std::max(picture.width, picture.height) > largestImageSide) {
        detail::shrinkPlan plan = detail::planShrink(picture.width, picture.height);
        picture = detail::shrinkView(detail::viewOf(picture), plan, nullptr);
    }
    // Screens' flat areas and text compress far better with the row filters
    // and zlib's hardest level; only a picture of noise still needs fewer
    // pixels, and then as few fewer as will do, so that text stays legible.
    const Picture& source = picture;
    Picture smaller;
    const Picture* current = &source;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto encoded = encodePNG(*current, 9, true);
        if (!encoded) return std::unexpected(encoded.error());
        if (encoded->size() <= largestImageBytes)
            return resultPicture{std::move(*encoded), current->width, current->height, false};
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
