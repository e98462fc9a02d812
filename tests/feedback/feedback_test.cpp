#include "feedback/feedback.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace testing_support;
using Calls = std::vector<std::vector<std::string>>;

Calls sorted(Calls c) {
    std::sort(c.begin(), c.end());
    return c;
}

// Least significant byte first: 0A 26 00 00 reads as 0x260A, which is 9738. Each byte is widened
// before the shift, since a high byte shifted by 24 would not fit a signed int. The caller must
// leave four bytes from `at` onwards.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] | b[at + 1] << 8);
}
std::string tag(std::span<const std::uint8_t> b, std::size_t at) {
    return std::string(b.begin() + long(at), b.begin() + long(at) + 4);
}

TEST(TinkSound, IsTheExactWaveFormat) {
    auto wav = peekaroo::tinkSound();
    // A 44-byte header and 4851 samples of 2 bytes: 44 + 9702 = 9746. The size at offset 4 leaves
    // out the first 8 bytes, hence 9738.
    ASSERT_EQ(wav.size(), 9746u);
    EXPECT_EQ(tag(wav, 0), "RIFF");
    EXPECT_EQ(le32(wav, 4), 9738u);
    EXPECT_EQ(tag(wav, 8), "WAVE");
    EXPECT_EQ(tag(wav, 12), "fmt ");
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(le16(wav, 20), 1);  // PCM
    EXPECT_EQ(le16(wav, 22), 1);  // mono
    EXPECT_EQ(le32(wav, 24), 22050u);
    // Bytes per second: 22050 samples of 2 bytes each.
    EXPECT_EQ(le32(wav, 28), 44100u);
    EXPECT_EQ(le16(wav, 32), 2);
    EXPECT_EQ(le16(wav, 34), 16);
    EXPECT_EQ(tag(wav, 36), "data");
    EXPECT_EQ(le32(wav, 40), 9702u);
}

TEST(TinkSound, IsAnAudibleToneThatStartsAndEndsInSilence) {
    auto wav = peekaroo::tinkSound();
    std::vector<int> samples;
    // Samples start right after the header. The `at + 1` bound keeps the second byte of a pair
    // inside the buffer.
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        samples.push_back(std::int16_t(le16(wav, at)));
    ASSERT_EQ(samples.size(), 4851u);

    double sumSquares = 0;
    int peak = 0;
    for (int s : samples) {
        // Summed as double because the squares outgrow an int: 4851 samples of 4000 already come
        // to about 7.8e10.
        sumSquares += double(s) * s;
        peak = std::max(peak, std::abs(s));
    }
    double rms = std::sqrt(sumSquares / double(samples.size()));
    EXPECT_GT(peak, 4000);   // clearly audible
    EXPECT_LT(peak, 24000);  // well below full scale
    EXPECT_GT(rms, 1000);

    EXPECT_LT(std::abs(samples.front()), 200);
    // The last 20 samples are just under a millisecond. The ASSERT on the count above keeps
    // `size() - 20` from wrapping round.
    for (std::size_t i = samples.size() - 20; i < samples.size(); ++i)
        EXPECT_LT(std::abs(samples[i]), 50) << i;
    EXPECT_EQ(samples.back(), 0);
    // A real tone, not noise or a constant: it crosses zero many times.
    int crossings = 0;
    // A crossing is a change between negative and not negative, so zero counts as positive. Over
    // 0.22 seconds, 200 crossings mean a tone of roughly 450 Hz or more.
    for (std::size_t i = 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    EXPECT_GT(crossings, 200);
}

// The umask can be read only by setting it, so it is 0 for a moment and then put back. Files
// created by another thread in between would get wider modes.
mode_t afterUmask(mode_t mode) {
    mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}

// A feedback test's world: stand-ins first and alone on PATH, TMPDIR of its
// own and no XDG_RUNTIME_DIR, so the sound goes to the shared folder.
struct World {
    // Members are built in this order and destroyed in reverse: soundPath needs tmp, and env goes
    // away while the folders it names still exist.
    TempDir tmp;
    StandIns standIns{};
    std::optional<ScopedEnv> env;
    std::string soundPath = tmp / ("peekaroo-tink-" + std::to_string(::geteuid()) + ".wav");

    void install(const std::vector<std::string>& names) {
        for (const auto& name : names) standIns.add(name);
        env.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
            {"PATH", standIns.bin()}, {"TMPDIR", tmp.path()}, {"XDG_RUNTIME_DIR", std::nullopt}});
    }

    // What was started, once every program started has ended: anything
    // unwanted has shown up by then as well. Sorted, since programs started
    // side by side log in either order.
    Calls settledCalls(std::size_t expected) {
        EXPECT_TRUE(standIns.waitForCalls(expected));
        EXPECT_TRUE(testing_support::childrenCollected()) << "a started program never ended";
        return sorted(standIns.calls());
    }

    std::string soundBytes() {
        auto wav = peekaroo::tinkSound();
        return std::string(wav.begin(), wav.end());
    }
};

struct FeedbackTest : ::testing::Test, World {};

TEST_F(FeedbackTest, NotifyStartsNotifySendWithItsArguments) {
    install({"notify-send"});
    peekaroo::notify("Peekaroo", "it's $HOME; `rm -rf` \"quoted\"");
    peekaroo::notify("Peekaroo", "gone soon", peekaroo::Notice::transient);
    EXPECT_EQ(settledCalls(2),
              sorted({{"notify-send", "-a", "Peekaroo", "-t", "2500", "-i", "peekaroo", "-h",
                      "string:desktop-entry:peekaroo", "Peekaroo",
                      "it's $HOME; `rm -rf` \"quoted\""},
                     {"notify-send", "-a", "Peekaroo", "-t", "2500", "-i", "peekaroo", "-h",
                      "string:desktop-entry:peekaroo", "-e", "Peekaroo", "gone soon"}}));
}

TEST_F(FeedbackTest, NotifyWithoutNotifySendDoesNothing) {
    install({"paplay"});
    peekaroo::notify("Peekaroo", "body");
    EXPECT_EQ(settledCalls(0), Calls{});
}

TEST_F(FeedbackTest, PlayTinkStartsTheFirstPlayerFound) {
    struct Row {
        std::vector<std::string> installed;
        std::vector<std::string> expected;  // empty: nothing started
    };
    for (const Row& r : {Row{{"paplay", "pw-play", "aplay"}, {"paplay", ""}},
                         Row{{"pw-play", "aplay"}, {"pw-play", ""}},
                         Row{{"aplay"}, {"aplay", "-q", ""}}, Row{{"notify-send"}, {}}}) {
        World w;
        w.install(r.installed);
        peekaroo::playTink();
        SCOPED_TRACE(r.installed.front());
        Calls got = w.settledCalls(r.expected.empty() ? 0 : 1);
        if (r.expected.empty()) {
            EXPECT_EQ(got, Calls{});
        } else {
            std::vector<std::string> want = r.expected;
            want.back() = w.soundPath;
            EXPECT_EQ(got, Calls{want});
        }
        // The sound is in place before any player starts.
        EXPECT_EQ(readFile(w.soundPath), w.soundBytes());
        EXPECT_EQ(fileMode(w.soundPath), afterUmask(0600));
    }
}

TEST_F(FeedbackTest, EachUserHasTheirOwnSoundFile) {
    install({"paplay"});
    peekaroo::playTink();
    TempDir runtime;
    // Set after the first playTink(), so the first sound goes to TMPDIR under a name with the user
    // id and the second to the runtime folder under a plain name.
    ScopedEnv inRuntime{{"XDG_RUNTIME_DIR", runtime.path()}};
    peekaroo::playTink();
    EXPECT_EQ(settledCalls(2),
              sorted({{"paplay", soundPath}, {"paplay", runtime / "peekaroo-tink.wav"}}));
    EXPECT_EQ(readFile(runtime / "peekaroo-tink.wav"), soundBytes());
    EXPECT_FALSE(std::filesystem::exists(tmp / "peekaroo-tink.wav"));
}

// A file of the right length that someone else could have written is never
// played: it is replaced by ours, or, where it cannot be, nothing is played.
TEST_F(FeedbackTest, ASoundFileOthersCouldHaveWrittenIsReplaced) {
    install({"paplay"});
    std::string planted(peekaroo::tinkSound().size(), 'p');
    for (mode_t mode : {0666, 0620, 0602}) {
        writeFile(soundPath, planted, 0600);
        ASSERT_EQ(::chmod(soundPath.c_str(), mode), 0);
        peekaroo::playTink();
        EXPECT_EQ(readFile(soundPath), soundBytes()) << std::oct << mode;
        EXPECT_EQ(fileMode(soundPath), afterUmask(0600));
    }
    // Another user's file (root in CI can make one).
    writeFile(soundPath, planted, 0600);
    ASSERT_EQ(::chown(soundPath.c_str(), ::geteuid() + 1, ::getegid()), 0)
        << "this test needs root to give a file to another user";
    peekaroo::playTink();
    EXPECT_EQ(readFile(soundPath), soundBytes());
    EXPECT_EQ(settledCalls(4), Calls(4, {"paplay", soundPath}));
}

// A file another user made under this user's sound name in a folder both
// may write is never written to: this user's sound replaces it under the
// name where the folder allows that, and where it does not (a sticky folder
// such as /tmp) the shot is silent and says so in one line. The other
// user's file is root's, the player runs as nobody.
TEST(SharedSoundFolder, AnotherUsersFileIsReplacedOrLeftAloneNeverWritten) {
    struct Row {
        mode_t folderMode;
        bool replaced;
    };
    for (const Row& r : {Row{01777, false}, Row{0777, true}}) {
        SCOPED_TRACE(r.folderMode == 01777 ? "sticky folder" : "open folder");
        TempDir shared;
        ASSERT_EQ(::chmod(shared.path().c_str(), r.folderMode), 0);
        StandIns standIns{"paplay"};
        // nobody must reach the stand-in and add to its log.
        ASSERT_EQ(::chmod(std::filesystem::path(standIns.bin()).parent_path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(standIns.log().c_str(), 0666), 0);
        const std::string sound = shared / "peekaroo-tink-65534.wav";
        std::string planted(peekaroo::tinkSound().size(), 'p');
        writeFile(sound, planted, 0666);
        // A second name for the planted file, to read it after it is replaced.
        TempDir keep;
        ASSERT_EQ(::link(sound.c_str(), (keep / "planted").c_str()), 0);

        auto result = runProgram(
            {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", PLAY_TINK},
            {{"PATH", standIns.bin()},
             {"TMPDIR", shared.path()},
             {"XDG_RUNTIME_DIR", std::nullopt}});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(readFile(keep / "planted") == planted) << "the other user's file was written";
        EXPECT_EQ(fileMode(keep / "planted"), 0666u);
        struct stat st{};
        ASSERT_EQ(::lstat(sound.c_str(), &st), 0);
        if (r.replaced) {
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_TRUE(readFile(sound) ==
                        std::string(peekaroo::tinkSound().begin(), peekaroo::tinkSound().end()));
            EXPECT_TRUE(standIns.waitForCalls(1));
            EXPECT_EQ(standIns.calls(), (Calls{{"paplay", sound}}));
        } else {
            EXPECT_EQ(result.err,
                      "Peekaroo: no sound: replace " + sound + ": Operation not permitted\n");
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(standIns.calls(), Calls{});
        }
        // Nothing of ours is left beside it.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(shared.path()))
            ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

TEST_F(FeedbackTest, SoundFileOfTheRightLengthIsKeptOtherwiseReplaced) {
    install({"paplay"});
    std::string sameLength(peekaroo::tinkSound().size(), 'k');
    writeFile(soundPath, sameLength, 0600);
    peekaroo::playTink();
    // The content is not the sound and still stays: with a private mode and our own user, the
    // length decides.
    EXPECT_EQ(readFile(soundPath), sameLength);

    // Empty, one byte short, one byte long and far too long, around the right length of 9746.
    for (std::size_t length : {0ul, 9745ul, 9747ul, 20000ul}) {
        writeFile(soundPath, std::string(length, 'w'), 0600);
        peekaroo::playTink();
        EXPECT_EQ(readFile(soundPath), soundBytes()) << length;
    }
    EXPECT_TRUE(standIns.waitForCalls(5));
}

TEST_F(FeedbackTest, LinkOrPipeAtTheSoundPathIsNeitherFollowedNorWaitedOn) {
    install({"paplay"});
    std::string target = tmp / "victim";
    writeFile(target, "precious", 0600);
    ASSERT_EQ(symlink(target.c_str(), soundPath.c_str()), 0);
    peekaroo::playTink();
    EXPECT_EQ(readFile(target), "precious");
    // The link itself gave way to a sound file of ours.
    EXPECT_EQ(readFile(soundPath), soundBytes());

    // A FIFO nobody reads must not stall the shot.
    ASSERT_EQ(unlink(soundPath.c_str()), 0);
    ASSERT_EQ(mkfifo(soundPath.c_str(), 0600), 0);
    peekaroo::playTink();
    EXPECT_EQ(settledCalls(2), (Calls{{"paplay", soundPath}, {"paplay", soundPath}}));
}

}  // namespace
