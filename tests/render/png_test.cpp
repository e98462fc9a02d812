/*
 * Writes pictures to PNG files in a temporary folder and reads them back with libspng, so the
 * encoder is checked by an independent decoder. The tests cover the pixels and header, the choice
 * between RGB and RGBA, file modes under a set umask, replacement of an existing file, and the
 * error text for failed opens, writes and encodes.
 */
#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pictures.hpp"
#include "render/render.hpp"
#include "support.hpp"

using namespace peekaroo;
using namespace render_testing;
using testing_support::TempDir;

namespace {

struct Decoded {
    spng_ihdr ihdr{};
    Picture picture;
};

// The header is read first because its size decides the buffer to decode into. Asking for RGBA8
// makes RGB files come back with alpha 255, so either kind compares directly with the source
// picture.
Decoded decode(const std::string& path) {
    // Must outlive ctx, which reads from this buffer without copying it.
    const std::string bytes = testing_support::readFile(path);
    spng_ctx* ctx = spng_ctx_new(0);
    Decoded d;
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    EXPECT_EQ(spng_get_ihdr(ctx, &d.ihdr), 0);
    d.picture = Picture::make(int(d.ihdr.width), int(d.ihdr.height));
    EXPECT_EQ(spng_decode_image(ctx, d.picture.pixels.get(), d.picture.size(), SPNG_FMT_RGBA8, 0),
              0);
    spng_ctx_free(ctx);
    return d;
}

// The umask belongs to the whole process, so the destructor puts the old one back even when an
// ASSERT leaves the test early.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(WritePNG, DecodesToThePictureAsRgbOrRgba) {
    struct Case {
        int w, h;
        bool alpha;
        int colourType;
    };
    const Case cases[] = {
        {301, 200, false, SPNG_COLOR_TYPE_TRUECOLOR},
        {1, 1, false, SPNG_COLOR_TYPE_TRUECOLOR},
        {2000, 1125, false, SPNG_COLOR_TYPE_TRUECOLOR},
        {257, 31, true, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Picture picture = noise(c.w, c.h, 9, c.alpha);
        const std::string path = dir / "shot.png";
        // Each case reuses the path, so going on after a failed write could decode the previous
        // case's file.
        ASSERT_TRUE(writePNG(picture, path).has_value());
        const Decoded d = decode(path);
        EXPECT_EQ(d.ihdr.color_type, c.colourType);
        EXPECT_EQ(d.ihdr.bit_depth, 8);
        EXPECT_EQ(d.ihdr.interlace_method, SPNG_INTERLACE_NONE);
        EXPECT_TRUE(samePixels(d.picture, picture));
    }

    // One see-through pixel in a corner is enough for RGBA.
    Picture almost = noise(64, 64, 4);
    // 254 is the smallest step from opaque, and the last pixel is reached only by a scan of the
    // whole picture.
    almost.row(63)[4 * 63 + 3] = 254;
    ASSERT_TRUE(writePNG(almost, dir / "almost.png").has_value());
    const Decoded d = decode(dir / "almost.png");
    EXPECT_EQ(d.ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    EXPECT_TRUE(samePixels(d.picture, almost));
}

TEST(WritePNG, ReplacesAnExistingFileWithModeFromTheUmask) {
    TempDir dir;
    const std::string path = dir / "full.png";
    {
        // With no bits masked, the mode shows exactly what the writer asks for.
        ScopedUmask mask(0);
        ASSERT_TRUE(writePNG(noise(800, 600, 1), path).has_value());
        EXPECT_EQ(testing_support::fileMode(path), 0666u);
    }
    // A smaller picture over a larger file leaves no trailing bytes behind.
    const Picture small = noise(20, 10, 2);
    ASSERT_TRUE(writePNG(small, path).has_value());
    EXPECT_TRUE(samePixels(decode(path).picture, small));

    // 0666 without the bits of 022 is 0644. The new name matters, as the umask applies when a file
    // is created.
    ScopedUmask mask(022);
    ASSERT_TRUE(writePNG(small, dir / "crop.png").has_value());
    EXPECT_EQ(testing_support::fileMode(dir / "crop.png"), 0644u);
}

TEST(WritePNG, ReportsOpenAndWriteFailures) {
    TempDir dir;
    const std::string missing = dir / "no-such-folder/full.png";
    auto result = writePNG(noise(10, 10, 1), missing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "open " + missing + ": " + std::strerror(ENOENT));
    EXPECT_FALSE(testing_support::exists(missing));
    EXPECT_FALSE(testing_support::exists(dir / "no-such-folder"));

    // A full disk: the open works, the writing does not.
    result = writePNG(noise(300, 300, 1), "/dev/full");
    // /dev/full fails writes with ENOSPC.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, std::string("write /dev/full: ") + std::strerror(ENOSPC));

    // An empty picture is no PNG; the encoder's refusal comes back as an error.
    result = writePNG(Picture::make(0, 0), dir / "empty.png");
    ASSERT_FALSE(result.has_value());
    // rfind from position 0 tests for a prefix, leaving the encoder's own wording free.
    EXPECT_EQ(result.error().message.rfind("encode " + (dir / "empty.png") + ": ", 0), 0u)
        << result.error().message;
}
