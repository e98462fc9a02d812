// Our PNG files written fast, and PNG files from elsewhere read within
// limits.
#include <fcntl.h>
#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "render/png.hpp"
#include "render/render.hpp"

namespace peekaroo {

namespace {

// The encoder hands over its output a chunk at a time; gathering it into
// large writes keeps the system calls few.
class FileSink {
public:
    // The descriptor is borrowed: the sink writes to it but leaves closing it to writePNG. The
    // buffer starts uninitialised, which is fine because no more than its first used_ bytes are
    // ever written out.
    FileSink(int fd, std::size_t limit)
        : fd_(fd), limit_(limit), buffer_(std::make_unique_for_overwrite<char[]>(capacity)) {}

    // The encoder calls this with the pointer given to spng_set_png_stream, so the sink must stay
    // alive and in place while encoding runs. A non-zero return makes the encoder stop; writePNG
    // then asks over() and error() which of the two reasons it was.
    static int write(spng_ctx*, void* user, void* data, std::size_t length) {
        auto* sink = static_cast<FileSink*>(user);
        return sink->append(static_cast<const char*>(data), length) ? 0 : SPNG_IO_ERROR;
    }

    // The destructor doesn't do this, so writePNG has to call it after the last row or the tail of
    // the file stays in memory. The buffer counts as empty even after a failure, since error_
    // refuses later writes anyway.
    bool flush() {
        const bool ok = writeAll(buffer_.get(), used_);
        used_ = 0;
        return ok;
    }

    int error() const { return error_; }
    // The file would have been larger than the limit; nothing more was taken.
    bool over() const { return over_; }

private:
    static constexpr std::size_t capacity = std::size_t(1) << 20;

    bool append(const char* data, std::size_t length) {
        // Counted before anything is stored, so the limit itself is still allowed: with a limit of
        // 100, chunks of 60 and 40 pass, and one more byte sets over_. Bytes still waiting in the
        // buffer are included.
        total_ += length;
        if (total_ > limit_) {
            over_ = true;
            return false;
        }
        // What is already buffered must reach the file before the new chunk, or the output would
        // be out of order. After that, a chunk of a full buffer or more goes straight to the file,
        // and a smaller one starts the buffer afresh.
        if (used_ + length > capacity) {
            if (!flush()) return false;
            if (length >= capacity) return writeAll(data, length);
        }
        std::memcpy(buffer_.get() + used_, data, length);
        used_ += length;
        return true;
    }

    bool writeAll(const char* data, std::size_t length) {
        // The first error sticks: later writes are refused, so the code that writePNG reports is
        // that of the write that really failed.
        if (error_) return false;
        error_ = peekaroo::writeAll(fd_, std::string_view(data, length));
        return error_ == 0;
    }

    int fd_;
    std::size_t limit_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::size_t total_ = 0;
    int error_ = 0;
    bool over_ = false;
};

// ANDing a row's alpha bytes leaves 255 exactly when each of them is 255, without a branch per
// pixel. Testing after every row lets a see-through picture end the scan early. A picture without
// pixels counts as opaque.
bool opaque(const Picture& picture) {
    for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t* row = picture.row(y);
        std::uint8_t all = 255;
        for (int x = 0; x < picture.width; ++x) all &= row[4 * x + 3];
        if (all != 255) return false;
    }
    return true;
}

// RGBA to RGB, four pixels as two 64-bit words in and 12 bytes out where
// the byte order allows; byte by byte otherwise and for the tail.
void dropAlpha(const std::uint8_t* rgba, std::uint8_t* rgb, int count) {
    int i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 4 <= count; i += 4) {
            std::uint64_t a, b;  // a: pixels 0 and 1, b: pixels 2 and 3
            std::memcpy(&a, rgba + 4 * std::size_t(i), 8);
            std::memcpy(&b, rgba + 4 * std::size_t(i) + 8, 8);
            // Read little-endian, a holds R0 G0 B0 A0 R1 G1 B1 A1 from its lowest byte up. The
            // first mask keeps bits 0 to 23; the shift by 8 closes the gap of A0, so R1 moves from
            // bit 32 to bit 24; and b << 48 puts R2 and G2 in the top two bytes.
            const std::uint64_t first = (a & 0xFFFFFFu) | ((a >> 8) & 0xFFFFFF000000u) | (b << 48);
            // The four bytes left over: B2 comes down from bit 16 to bit 0, and R3 G3 B3 from bits
            // 32 to 55 to bits 8 to 31, which drops A2 between them.
            const auto second = std::uint32_t(((b >> 16) & 0xFFu) | ((b >> 24) & 0xFFFFFF00u));
            std::memcpy(rgb + 3 * std::size_t(i), &first, 8);
            std::memcpy(rgb + 3 * std::size_t(i) + 8, &second, 4);
        }
    }
    for (; i < count; ++i) {
        rgb[3 * i] = rgba[4 * i];
        rgb[3 * i + 1] = rgba[4 * i + 1];
        rgb[3 * i + 2] = rgba[4 * i + 2];
    }
}

Result<std::string> encoded(spng_ctx* ctx) {
    int err = 0;
    std::size_t length = 0;
    // spng hands the finished buffer over to the caller, who must release it with free; the
    // unique_ptr does so after the bytes are copied into the string, and also if that copy throws.
    std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx, &length, &err),
                                                       &std::free);
    if (!buffer) return std::unexpected(withCause("encode a picture", Error{spng_strerror(err)}));
    return std::string(static_cast<const char*>(buffer.get()), length);
}

// 5 bits a channel.
constexpr int binBits = 5;
constexpr std::size_t binCount = std::size_t(1) << (3 * binBits);

// The top five bits of each channel, red highest. For 255, 45, 85 they are 31, 5 and 10, so the
// bin is 31 * 1024 + 5 * 32 + 10 = 31914. The result is always below binCount, so it can index the
// tables directly.
std::uint32_t binOf(const std::uint8_t* px) {
    constexpr int drop = 8 - binBits;
    return std::uint32_t(px[0] >> drop) << (2 * binBits) | std::uint32_t(px[1] >> drop) << binBits |
           std::uint32_t(px[2] >> drop);
}

Error encodeError(const std::string& path, int code) {
    return withCause("encode " + path, Error{spng_strerror(code)});
}

}  // namespace

// Works in three steps: count and sum the pixels of each bin, give every used bin a palette entry,
// then look each pixel's entry up by its bin. Alpha plays no part, and the file is written without
// transparency.
Result<std::string> encodePalettePNG(const Picture& picture, int level) {
    // The most common colours, each the mean of the pixels in its bin, so
    // that text's few colours come through exactly; every other pixel takes
    // the nearest of them.
    std::vector<std::uint32_t> counts(binCount, 0);
    // 64 bits, because a bin shared by about 16.8 million pixels of value 255 would already
    // overflow a 32-bit sum, and a plain background can put most of a large screen into one bin.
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
    // 256 is the most a PNG palette holds, and it also lets an entry's number fit the one byte
    // kept in entryOf.
    const std::size_t kept = std::min<std::size_t>(used.size(), 256);
    // Just the kept front needs sorting. The bins behind it come in no particular order, which
    // does no harm because each is matched to the palette independently. Which of several equally
    // common bins are kept is left open.
    std::partial_sort(used.begin(), used.begin() + std::ptrdiff_t(kept), used.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return counts[a] > counts[b]; });

    spng_plte palette{};
    palette.n_entries = std::uint32_t(kept);
    std::vector<std::uint8_t> entryOf(binCount, 0);
    std::vector<bool> mapped(binCount, false);
    for (std::size_t i = 0; i < kept; ++i) {
        std::uint32_t bin = used[i];
        // A bin that holds a single colour gets exactly that colour back as its mean. The division
        // can't be by zero, since used lists just the bins with a count.
        palette.entries[i].red = std::uint8_t(sums[bin][0] / counts[bin]);
        palette.entries[i].green = std::uint8_t(sums[bin][1] / counts[bin]);
        palette.entries[i].blue = std::uint8_t(sums[bin][2] / counts[bin]);
        entryOf[bin] = std::uint8_t(i);
        mapped[bin] = true;
    }
    // Matching whole bins by their mean instead of single pixels bounds the work: at most 32768 -
    // 256 bins are compared with 256 entries, however large the picture is.
    for (std::size_t u = kept; u < used.size(); ++u) {
        std::uint32_t bin = used[u];
        int r = int(sums[bin][0] / counts[bin]), g = int(sums[bin][1] / counts[bin]),
            b = int(sums[bin][2] / counts[bin]);
        int best = 0, bestDistance = 1 << 30;
        for (std::size_t i = 0; i < kept; ++i) {
            int dr = r - palette.entries[i].red, dg = g - palette.entries[i].green,
                db = b - palette.entries[i].blue;
            // A squared distance with green weighted most and blue least. It is at most 9 * 255 *
            // 255 = 585225, far below the starting bestDistance, so some entry is always chosen;
            // on a tie the earlier one, which is at least as common, stays.
            int distance = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
            if (distance < bestDistance) bestDistance = distance, best = int(i);
        }
        entryOf[bin] = std::uint8_t(best);
    }
    // One byte per pixel, rows joined without padding: the layout that SPNG_FMT_PNG expects below
    // for an 8-bit indexed picture.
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
    // With this option spng collects the file in memory of its own, which encoded() fetches at the
    // end. The first failing call leaves its code in err and the later steps are skipped.
    int err = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    if (!err) err = spng_set_ihdr(ctx.get(), &ihdr);
    if (!err) err = spng_set_plte(ctx.get(), &palette);
    if (!err) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level);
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

    // Without a see-through pixel the alpha bytes carry nothing, so a packed RGB copy is encoded
    // and the raw data is a quarter smaller. Otherwise picture.pixels goes to the encoder
    // directly, without a copy.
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

Result<WrittenPNG> writePNG(const Picture& picture, const std::string& path, std::size_t limit) {
    // An existing file is emptied here, before anything is encoded, so a later failure doesn't
    // bring its old content back.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(systemError("open " + path));

    CHandle<spng_ctx, spng_ctx_free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return fail("encode " + path + ": out of memory");
    FileSink sink(fd.get(), limit);

    // Screens are opaque, so RGB is the usual form; RGBA only when some pixel
    // actually is see-through. Filtering would cost more time than the
    // fastest compression level saves in size.
    const bool rgb = opaque(picture);
    spng_ihdr ihdr{};
    ihdr.width = std::uint32_t(picture.width);
    ihdr.height = std::uint32_t(picture.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = rgb ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    ihdr.interlace_method = SPNG_INTERLACE_NONE;

    int err = spng_set_png_stream(ctx.get(), &FileSink::write, &sink);
    if (!err) err = spng_set_ihdr(ctx.get(), &ihdr);
    if (!err) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    if (!err) err = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    // No pixels yet: the progressive flag makes this call just set up the encoder, and the rows
    // follow one by one below. The finalize flag has the end of the file written after the last
    // row.
    if (!err)
        err = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);

    // RGB rows are made one at a time, so no second full-size copy exists.
    std::unique_ptr<std::uint8_t[]> rgbRow;
    if (rgb) rgbRow = std::make_unique_for_overwrite<std::uint8_t[]>(3 * picture.stride() / 4);
    for (int y = 0; !err && y < picture.height; ++y) {
        const std::uint8_t* row = picture.row(y);
        if (rgb) {
            dropAlpha(row, rgbRow.get(), picture.width);
            err = spng_encode_row(ctx.get(), rgbRow.get(), 3 * std::size_t(picture.width));
        } else {
            err = spng_encode_row(ctx.get(), row, picture.stride());
        }
    }
    // The last row reports the end of the image instead of 0, which here means success.
    if (err == SPNG_EOI) err = 0;

    // Up to a megabyte may still sit in the buffer, and its write can fail like the earlier ones.
    // This comes before the checks below so that they see that error too.
    if (!err && !sink.flush()) err = SPNG_IO_ERROR;
    WrittenPNG written;
    if (err && sink.over()) {
        // Too many shades for the exact file (a photo, grain): the same
        // picture in its most common colours, which keeps text as it is,
        // found as soon as the stream passes the limit.
        auto palette = encodePalettePNG(picture, 1);
        if (!palette) return std::unexpected(withCause("encode " + path, palette.error()));
        // Part of the exact file may already be on disk. Both calls are needed: truncating alone
        // leaves the file offset where it was, and the new data would follow a gap of zero bytes.
        if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
            return std::unexpected(systemError("write " + path));
        // Written directly instead of through the sink, so the limit isn't applied to the palette
        // file and it is kept whatever its size.
        if (int e = peekaroo::writeAll(fd.get(), *palette); e)
            return std::unexpected(systemError("write " + path, e));
        written.palette = true;
        err = 0;
    }
    // Tested before the encoder's own code, because a failed write reaches err as a mere
    // SPNG_IO_ERROR, while the sink kept the system's reason.
    if (err && sink.error()) return std::unexpected(systemError("write " + path, sink.error()));
    if (err) return std::unexpected(encodeError(path, err));
    // A full disk, a quota or NFS may only report the failed write here.
    if (::close(fd.release()) != 0) return std::unexpected(systemError("write " + path));
    return written;
}

Result<void> writePNG(const Picture& picture, const std::string& path) {
    // No byte count can exceed this limit, so the palette is never used and the result has nothing
    // more to tell than success.
    auto written = writePNG(picture, path, std::numeric_limits<std::size_t>::max());
    if (!written) return std::unexpected(written.error());
    return {};
}

namespace {

// No chunk of a screenshot needs more.
constexpr std::size_t largestChunk = std::size_t(64) << 20;

std::unexpected<Error> decodeFailure(int code) {
    return std::unexpected(Error{spng_strerror(code)});
}

// Colours premultiplied by alpha, as an RGBA picture holds them; a
// screenshot is nearly always opaque, which this leaves alone.
void premultiply(std::uint8_t* p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 4) {
        // Multiplying by 0x101 widens 8 bits to 16, so 255 becomes 65535. Colour 200 with alpha
        // 128 gives 51400 * 32896 / 65535 = 25800, whose high byte is 100. The largest product,
        // 65535 * 65535, still fits 32 unsigned bits.
        std::uint32_t a = p[i + 3] * 0x101u;
        if (a == 0xFFFFu) continue;
        for (int c = 0; c < 3; ++c)
            p[i + c] = std::uint8_t(((p[i + c] * 0x101u) * a / 0xFFFFu) >> 8);
    }
}

}  // namespace

void PngReader::ContextDeleter::operator()(spng_ctx* ctx) const noexcept {
    spng_ctx_free(ctx);
}

// Has to succeed before whole() or rows(), which use the context and the size set here. A second
// call replaces the previous context. spng reads from the given bytes without copying them.
Result<void> PngReader::open(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return fail("the file is empty");
    ctx_.reset(spng_ctx_new(0));
    if (!ctx_) return fail(std::strerror(ENOMEM));
    // Set before the header is parsed, so that a size over the limit is refused there. It also
    // keeps the sides small enough for the int fields below.
    spng_set_image_limits(ctx_.get(), largestPictureSide, largestPictureSide);
    spng_set_chunk_limits(ctx_.get(), largestChunk, largestChunk);
    if (int r = spng_set_png_buffer(ctx_.get(), bytes.data(), bytes.size()); r)
        return decodeFailure(r);
    spng_ihdr ihdr{};
    if (int r = spng_get_ihdr(ctx_.get(), &ihdr); r) return decodeFailure(r);
    // The size as RGBA, whatever the file's own format. At the largest sides, 32768 by 32768, it
    // is 4 GiB, and the check further down then asks for a file of at least 130055 bytes.
    std::size_t length = 0;
    if (int r = spng_decoded_image_size(ctx_.get(), SPNG_FMT_RGBA8, &length); r)
        return decodeFailure(r);
    if (length != std::size_t(ihdr.width) * ihdr.height * 4) return fail("unexpected picture size");
    // Deflate expands at most about 1032 to 1, and a 1-bit picture grows
    // 32 times to RGBA: a header claiming more than its file could hold
    // is not believed, so a few bytes can never make us allocate
    // gigabytes.
    if (length / 32 / 1032 > bytes.size())
        return fail("the picture is larger than its file can hold");
    // Files of the other colour types can still be see-through by way of a tRNS chunk, and spng
    // returns 0 here when there is one. For the rest, alpha_ stays false and decoding skips
    // premultiply.
    spng_trns trns{};
    alpha_ = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
             ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
             spng_get_trns(ctx_.get(), &trns) == 0;
    width_ = int(ihdr.width);
    height_ = int(ihdr.height);
    interlaced_ = ihdr.interlace_method != 0;
    return {};
}

Result<Picture> PngReader::whole() {
    // The pixels are decoded straight into the picture, with no buffer between. This way also
    // suits interlaced files, whose passes spng puts together itself.
    Picture picture = Picture::make(width_, height_);
    if (int r = spng_decode_image(ctx_.get(), picture.pixels.get(), picture.size(),
                                  SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        r)
        return decodeFailure(r);
    if (alpha_) premultiply(picture.pixels.get(), picture.size());
    return picture;
}

// The pointer handed to take refers to one buffer that the next row overwrites, so take must copy
// what it wants to keep. If a later row fails, the rows before it have already been handed over.
Result<void> PngReader::rows(const std::function<void(int, const std::uint8_t*)>& take) {
    if (int r = spng_decode_image(ctx_.get(), nullptr, 0, SPNG_FMT_RGBA8,
                                  SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        r)
        return decodeFailure(r);
    std::vector<std::uint8_t> row(std::size_t(width_) * 4);
    for (int y = 0; y < height_; ++y) {
        int r = spng_decode_row(ctx_.get(), row.data(), row.size());
        // The end-of-image code is right for the last row alone; on an earlier one it means that
        // rows are lacking, and counts as a failure.
        if (r != 0 && !(r == SPNG_EOI && y + 1 == height_)) return decodeFailure(r);
        if (alpha_) premultiply(row.data(), row.size());
        take(y, row.data());
    }
    return {};
}

}  // namespace peekaroo
