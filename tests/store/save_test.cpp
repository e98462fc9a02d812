/*
 * Takes shots inside a throwaway World and checks what they leave behind: the files in the shot
 * folder, the content handed to the clipboard, the programs started for feedback and the text on
 * stderr. A test sets up the World and its settings first, then goes through takeShot, which
 * passes the fixed shotTime(), so the folder name 2025-03-07-142501 is known in advance. Three
 * tests make one step fail, by a path through a file, a file-size limit or a small full disk, and
 * expect an empty clipboard and no leftovers. The last one decodes a written close-up and compares
 * it with the source pixel by pixel.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "feedback/feedback.hpp"
#include "render/png.hpp"
#include "render/render.hpp"
#include "store/store.hpp"
#include "shoot.hpp"
#include "support.hpp"
#include "world.hpp"

namespace {

using namespace testing_support;
using namespace store_testing;
using namespace std::chrono_literals;
using peekaroo::Picture;
using peekaroo::Rectangle;

// notification() compares its body with this text to choose the last argument of notifyCall, so
// the wording decides more than the expected message.
const std::string copied = "Copied. Paste it into the chat.";
const std::vector<std::string> allPrograms = {"notify-send", "paplay", "pw-play", "aplay"};

Picture gradient(int width, int height) {
    Picture picture = Picture::make(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.row(y);
        for (int x = 0; x < width; ++x) {
            // The casts wrap at 256, so at x = 300 this byte is 44. Colour follows position, and
            // neighbouring pixels differ.
            row[4 * x] = std::uint8_t(x);
            row[4 * x + 1] = std::uint8_t(y);
            row[4 * x + 2] = std::uint8_t(x ^ y);
            row[4 * x + 3] = 255;
        }
    }
    return picture;
}

// Width and height from a PNG's header chunk.
std::pair<int, int> pngSize(const std::string& path) {
    std::string bytes = readFile(path);
    // Bytes 0 to 23 hold the 8-byte signature, the header chunk's length and type, and then width
    // at 16 and height at 20. A missing or cut-off file gives {0, 0}, which matches no real
    // picture.
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        // PNG stores the high byte first: 0, 0, 2, 128 reads as 512 + 128 = 640. Without the
        // unsigned cast, 128 would turn negative where char is signed and spoil the upper bits.
        return int(std::uint8_t(bytes[at])) << 24 | int(std::uint8_t(bytes[at + 1])) << 16 |
               int(std::uint8_t(bytes[at + 2])) << 8 | int(std::uint8_t(bytes[at + 3]));
    };
    return {be32(16), be32(20)};
}

struct ShotResult {
    bool ok = false;
    // A list rather than one string, so that a second copy shows up as an extra element and a copy
    // that never happened leaves it empty.
    std::vector<std::string> clipboard;
    std::vector<std::string> pictures;  // beside each text
};

ShotResult takeShot(const Picture& picture, Rectangle selection, std::string_view app = "",
                    std::string_view title = "", std::string_view note = "") {
    ShotResult result;
    result.ok = store_testing::shoot(picture, selection, shotTime(), app, title, note,
                                     [&](const peekaroo::ClipboardContent& content) {
                                         result.clipboard.push_back(content.text);
                                         result.pictures.push_back(content.picture);
                                         // The copy is reported as successful, so a shot that
                                         // fails in these tests failed for another reason.
                                         return true;
                                     });
    return result;
}

std::vector<std::string> notification(const std::string& body) {
    return testing_support::notifyCall("Peekaroo", body, body == copied);
}

// The tests do not fix whether the sound or the banner is started first, so both sides of a
// comparison are sorted.
Calls sorted(Calls c) {
    std::sort(c.begin(), c.end());
    return c;
}

TEST(SaveShot, WritesTheShotAndConfirmsIt) {
    World w(allPrograms);
    w.settings({});
    Picture picture = gradient(640, 400);
    Rectangle selection{100, 80, 300, 180};

    ShotResult shot = takeShot(picture, selection, "xterm", "a title");
    ASSERT_TRUE(shot.ok);

    std::string folder = w.shots() + "/2025-03-07-142501";
    // The exact list also proves that no temporary file stays in the folder.
    EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{"crop.png", "full.png", "shot.md"}));
    peekaroo::FullPicture whole = peekaroo::full(picture, selection);
    Picture close = peekaroo::crop(picture, selection);
    EXPECT_EQ(pngSize(folder + "/full.png"),
              std::make_pair(whole.picture.width, whole.picture.height));
    EXPECT_EQ(pngSize(folder + "/crop.png"), std::make_pair(close.width, close.height));

    std::string text = readFile(folder + "/shot.md");
    std::string expected = peekaroo::shotText(folder, shotTime(), "xterm", "a title", whole.region,
                                              whole.picture.width, whole.picture.height, "");
    // The file must hold no carriage returns, so they are dropped from the expected text as well;
    // the find() below checks the file itself.
    std::erase(expected, '\r');
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_TRUE(text.ends_with("of 640x400\n") && !text.ends_with("\n\n")) << text;
    // No permission bit for group or others may be set: 0600 passes, while 0644 leaves 044.
    EXPECT_EQ(fileMode(folder + "/shot.md") & 0077, 0u);

    EXPECT_EQ(shot.clipboard, std::vector<std::string>{"peekaroo: " + folder + "/shot.md"});
    EXPECT_EQ(shot.pictures, std::vector<std::string>{folder + "/crop.png"});
    EXPECT_EQ(sorted(w.settledCalls(2)), sorted({{"paplay", w.soundPath()}, notification(copied)}));
    EXPECT_EQ(readFile(w.soundPath()).size(), peekaroo::tinkSound().size());
}

TEST(SaveShot, FollowsTheFeedbackSettingsAndThePrograms) {
    struct Row {
        const char* name;
        std::vector<std::string> programs;
        std::vector<std::string> fields;
        std::string prefix;
        // These say which calls are expected, not what is configured: without notify-send
        // installed, banner is false though no setting turns it off.
        bool sound, banner;
        std::vector<std::string> player;  // after the sound path is filled in
    };
    // Together the rows fix the order of players: paplay if present, then pw-play, then aplay,
    // which also gets -q.
    for (const Row& r : {
             Row{"sound off", allPrograms, {"\"sound\": \"off\""}, "peekaroo: ", false, true, {}},
             Row{"banner off",
                 allPrograms,
                 {"\"banner\": false"},
                 "peekaroo: ",
                 true,
                 false,
                 {"paplay"}},
             Row{"both off",
                 allPrograms,
                 {"\"banner\": false", "\"sound\": false"},
                 "peekaroo: ",
                 false,
                 false,
                 {}},
             Row{"only aplay",
                 {"notify-send", "aplay"},
                 {},
                 "peekaroo: ",
                 true,
                 true,
                 {"aplay", "-q"}},
             Row{"only pw-play", {"pw-play", "aplay"}, {}, "peekaroo: ", true, false, {"pw-play"}},
             Row{"no notify-send", {"paplay"}, {}, "peekaroo: ", true, false, {"paplay"}},
             Row{"nothing installed", {}, {}, "peekaroo: ", false, false, {}},
             Row{"empty prefix", allPrograms, {"\"prefix\": \"\""}, "", true, true, {"paplay"}},
             Row{"own prefix",
                 allPrograms,
                 {"\"prefix\": \"see \""},
                 "see ",
                 true,
                 true,
                 {"paplay"}},
             Row{"text alone",
                 allPrograms,
                 {"\"clipboardImage\": false"},
                 "peekaroo: ",
                 true,
                 true,
                 {"paplay"}},
         }) {
        SCOPED_TRACE(r.name);
        // The shot time is the same in each row, so with one shared World the rows would all aim
        // at the same folder.
        World w(r.programs);
        w.settings(r.fields);
        ShotResult shot = takeShot(gradient(300, 200), {10, 10, 60, 50});
        EXPECT_TRUE(shot.ok);
        std::string path = w.shots() + "/2025-03-07-142501/shot.md";
        EXPECT_EQ(shot.clipboard, std::vector<std::string>{r.prefix + path});
        // This row is recognised by its name, so renaming it above without changing this line
        // breaks the expectation.
        const bool textAlone = std::string_view(r.name) == "text alone";
        EXPECT_EQ(shot.pictures, std::vector<std::string>{
                                     textAlone ? "" : w.shots() + "/2025-03-07-142501/crop.png"});
        Calls expected;
        if (r.sound) {
            std::vector<std::string> player = r.player;
            // {"aplay", "-q"} becomes aplay, -q and the sound path, which is known only once the
            // World exists.
            player.push_back(w.soundPath());
            expected.push_back(player);
        }
        if (r.banner) expected.push_back(notification(copied));
        EXPECT_EQ(sorted(w.settledCalls(expected.size())), sorted(expected));
    }
}

TEST(SaveShot, StopsWithTheCauseWhenTheFolderCannotBeMade) {
    World w(allPrograms);
    std::string file = w.home / "file";
    writeFile(file, "");
    // Permission bits do not stop root; a path through a file stops everyone.
    w.settings({}, file + "/shots");

    ShotResult shot = takeShot(gradient(300, 200), {10, 10, 60, 50});
    EXPECT_FALSE(shot.ok);
    EXPECT_TRUE(shot.clipboard.empty());
    // The message names the plain file where mkdir stopped, not the shots folder below it. It is
    // also the sole call, so no sound is played for a failed shot.
    EXPECT_EQ(w.settledCalls(1), Calls{notification("Could not write the peekaroo: mkdir " + file +
                                                    ": Not a directory")});
    EXPECT_EQ(folderEntries(w.home.path()), (std::vector<std::string>{"config", "file"}));
    EXPECT_FALSE(exists(w.soundPath()));
}

// The text is the one file whose failure still matters: the clipboard must
// not point at a shot.md that is not there. A file-size limit that the small
// pictures fit under but the long text does not makes only that write fail.
TEST(SaveShot, StopsWhenTheTextCannotBeWritten) {
    World w(allPrograms);
    w.settings({});
    Picture picture = Picture::make(64, 48);
    std::fill(picture.pixels.get(), picture.pixels.get() + picture.size(), std::uint8_t(255));

    // By default the kernel ends a process that writes past its file-size limit. With the signal
    // ignored, the write returns the "File too large" error that this test looks for.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Just the soft limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStderr();
    // The application name of 20000 letters goes into the text and takes it far past the 4096
    // bytes.
    ShotResult shot = takeShot(picture, {10, 10, 40, 30}, std::string(20000, 'a'));
    std::string err = ::testing::internal::GetCapturedStderr();
    // The limit holds for the whole process, so it is lifted before the checks below, where a
    // failed ASSERT would return early.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    // The pictures were written, and went again with the half shot.
    const std::string start = "write " + w.shots() + "/.peekaroo-shot-";
    const std::string end = "/shot.md: File too large";
    EXPECT_FALSE(shot.ok);
    EXPECT_TRUE(shot.clipboard.empty());
    Calls said = w.settledCalls(1);
    ASSERT_EQ(said.size(), 1u);
    const std::string notice = said[0].back();
    // "Could not write the peekaroo: " is 30 characters long. The min() keeps substr from throwing
    // on a shorter notice, and the comparison below puts the prefix back, so a wrong beginning
    // still fails.
    const std::string cause = notice.substr(std::min(notice.size(), std::size_t(30)));
    EXPECT_EQ(said, Calls{notification("Could not write the peekaroo: " + cause)});
    EXPECT_TRUE(cause.starts_with(start) && cause.ends_with(end)) << cause;
    EXPECT_EQ(err, "Peekaroo: could not write the peekaroo: " + cause + "\n");
    EXPECT_EQ(folderEntries(w.shots()), std::vector<std::string>{});
}

// Pixels that no compression makes smaller.
Picture noise(int width, int height) {
    Picture picture = Picture::make(width, height);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < picture.size(); ++i) {
        // Unsigned arithmetic wraps by definition, and the fixed start value gives the same
        // picture on each run.
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly; the
        // lowest one merely alternates.
        picture.pixels[i] = (i % 4 == 3) ? 255 : std::uint8_t(state >> 24);
    }
    return picture;
}

TEST(SaveShot, AFullDiskSaysWhyAndLeavesNoHalfShot) {
    World w(allPrograms);
    TempDir disk;
    // The picture carries 400 * 300 * 3 = 360000 bytes of random colour against 65536 bytes of
    // space. Declared after disk, the mount is destroyed before the directory it covers.
    ScratchMount small("tmpfs", disk.path(), "tmpfs", 0, "size=64k");
    ASSERT_TRUE(small.mounted()) << "a small tmpfs needs root: " << std::strerror(errno);
    w.settings({}, disk.path());

    ::testing::internal::CaptureStderr();
    ShotResult shot = takeShot(noise(400, 300), {10, 10, 390, 290});
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(shot.ok);
    EXPECT_TRUE(shot.clipboard.empty());
    EXPECT_EQ(w.settledCalls(1), Calls{notification("Could not write the pictures.")});
    // Whichever picture met the full disk first is named, with the cause.
    const std::string start =
        "Peekaroo: could not write the pictures: write " + disk.path() + "/.peekaroo-shot-";
    const std::string end = ".png: No space left on device\n";
    // The count of newlines makes sure that one message is printed, even if both pictures fail.
    EXPECT_TRUE(err.starts_with(start) && err.ends_with(end) &&
                std::count(err.begin(), err.end(), '\n') == 1)
        << err;
    EXPECT_EQ(folderEntries(disk.path()), std::vector<std::string>{});
    EXPECT_FALSE(exists(w.soundPath()));
}

// Rows of black strokes, as of text, on a light gradient: `grain` adds up to
// that much to every channel, as a photo behind a translucent terminal.
Picture textScreen(int width, int height, int grain) {
    Picture screen = Picture::make(width, height);
    // The standard fixes this generator's output for a given seed, so the screen is the same with
    // any library.
    std::mt19937 random(11);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* px = screen.row(y) + 4 * x;
            const bool stroke = (y % 20) < 12 && (x % 9) < 2;
            for (int c = 0; c < 3; ++c) {
                // Multiplying before dividing keeps the slope in integers. On the 3840x2160 screen
                // the base runs from 191 to 229, so even with a grain of 16 the background stays
                // between 175 and 245 and is never mistaken for black ink.
                const int base = 200 + (c + 1) * 10 * x / width - 10 * y / height;
                // A grain of 16 gives random() % 33 - 16, which is -16 to 16.
                const int noise = grain ? int(random() % unsigned(2 * grain + 1)) - grain : 0;
                px[c] = stroke ? 0 : std::uint8_t(std::clamp(base + noise, 0, 255));
            }
            px[3] = 255;
        }
    return screen;
}

Picture decoded(const std::string& path, std::uint8_t& colourType) {
    const std::string bytes = readFile(path);
    // The colour type follows the signature, the chunk's length and type, both sizes and the bit
    // depth: 8 + 8 + 8 + 1 = 25.
    colourType = bytes.size() > 25 ? std::uint8_t(bytes[25]) : 0;
    peekaroo::PngReader reader;
    // The view points into bytes, which therefore has to live until the reader is done.
    std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size());
    if (!reader.open(view)) return {};
    auto whole = reader.whole();
    return whole ? std::move(*whole) : Picture{};
}

TEST(SaveShot, PicturesStayWithinWhatAnAgentTakes) {
    // Text alone goes exact, as it always did; on grain over a 4K screen both
    // files would be over, and go in fewer colours at their full size: the
    // text's own pixels exact, the grain within its colour's 8 levels.
    constexpr int truecolour = 2, indexed = 3;
    struct Row {
        int grain;
        int colourType;
        int largestError;  // any channel of any pixel of the close-up
    };
    // Two values within the same 8 levels are at most 7 apart, such as 200 and 207, hence the
    // limit for the indexed row.
    for (const Row& row : {Row{0, truecolour, 0}, Row{16, indexed, 7}}) {
        SCOPED_TRACE("grain " + std::to_string(row.grain));
        World w(allPrograms);
        w.settings({});
        const Picture screen = textScreen(3840, 2160, row.grain);
        const Rectangle selection{1000, 500, 2500, 1400};
        ASSERT_TRUE(takeShot(screen, selection).ok);
        const std::string folder = w.shots() + "/2025-03-07-142501";
        const Picture close = peekaroo::crop(screen, selection);
        ASSERT_EQ(std::max(close.width, close.height), 1950);  // not shrunk
        for (const char* name : {"full.png", "crop.png"})
            EXPECT_LE(std::filesystem::file_size(folder + "/" + name), peekaroo::largestFileBytes)
                << name;
        if (row.grain == 0) {
            ASSERT_TRUE(peekaroo::writePNG(close, folder + "/exact.png"));
            // Byte for byte the same as a direct writePNG of the crop, so no reduction of colours
            // took place.
            EXPECT_EQ(readFile(folder + "/crop.png"), readFile(folder + "/exact.png"));
        }
        std::uint8_t colourType = 0;
        const Picture written = decoded(folder + "/crop.png", colourType);
        EXPECT_EQ(colourType, row.colourType);
        // Both sizes must match before the loops below, which read rows of the two pictures with
        // the same coordinates. A file that could not be decoded arrives here as an empty Picture.
        ASSERT_EQ(written.width, close.width);
        ASSERT_EQ(written.height, close.height);
        int largest = 0;
        for (int y = 0; y < close.height; ++y)
            for (int x = 0; x < close.width; ++x) {
                const std::uint8_t* want = close.row(y) + 4 * x;
                const std::uint8_t* got = written.row(y) + 4 * x;
                // Black in the source marks a stroke of textScreen. Strokes must come back
                // exactly, even where the grain around them may shift.
                const bool ink = (want[0] | want[1] | want[2]) == 0;
                for (int c = 0; c < 3; ++c) {
                    if (ink) {
                        ASSERT_EQ(got[c], 0) << x << "," << y;
                    }
                    largest = std::max(largest, std::abs(int(got[c]) - int(want[c])));
                }
            }
        EXPECT_LE(largest, row.largestError);
        std::printf("grain %d: full.png %ju bytes, crop.png %ju bytes, largest error %d\n",
                    row.grain, std::uintmax_t(std::filesystem::file_size(folder + "/full.png")),
                    std::uintmax_t(std::filesystem::file_size(folder + "/crop.png")), largest);
    }
}

}  // namespace
