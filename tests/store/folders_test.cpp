/*
 * Exercises the life of a shot's folder on a real file system, from its pending form through
 * keeping to sweeping. PendingShot::start makes a hidden folder inside the shots folder, and keep
 * moves it to a name made from the time, with a suffix if that is taken. sweepFolder later deletes
 * by name, content and age, with the present time passed in, while sweep takes the span from the
 * settings and the time from the clock. Several tests need root, for read-only mounts or to change
 * the user for a moment.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "world.hpp"

namespace {

using namespace testing_support;
using namespace store_testing;
using namespace std::chrono_literals;

// The mask can only be read by setting it, so it is set to 0 and put straight back. With a mask of
// 0277, for example, a request for 0700 comes out as 0500.
mode_t afterUmask(mode_t mode) {
    mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}

// Sweeping deletes by this pattern, so a name that merely resembles a shot's has to fail. The
// whole name must match: one suffix of digits is allowed, but not a second, an empty one, or a
// blank or line feed at the end.
TEST(ShotFolderPattern, MatchesOnlyShotFolderNames) {
    struct Row {
        const char* name;
        bool matches;
    };
    for (const Row& r : {Row{"2025-03-07-142501", true}, Row{"2025-03-07-142501-12", true},
                         Row{"2025-03-07-142501-2", true},
                         Row{"9999-99-99-999999", true},  // digits only, no calendar
                         Row{"2025-03-07-1425", false}, Row{"2025-03-07-142501-", false},
                         Row{"2025-03-07-142501-a", false}, Row{"x2025-03-07-142501", false},
                         Row{"2025-03-07-142501 ", false}, Row{"2025-03-07-142501\n", false},
                         Row{"2025-03-07-142501-2-2", false},
                         Row{"2025-03-07-14250١", false},  // an Arabic-Indic digit
                         Row{"", false}}) {
        EXPECT_EQ(peekaroo::isShotFolderName(r.name), r.matches) << r.name;
    }
}

// A shot kept with nothing written into it, under the name it was given.
peekaroo::Result<std::string> keptShot(peekaroo::WallTime time) {
    // The callback is where a caller would write the shot's text; here it only reports success. A
    // failed start is passed on, so tests can print its cause.
    auto pending = peekaroo::PendingShot::start(peekaroo::loadSettings());
    if (!pending) return std::unexpected(pending.error());
    return pending->keep(time, [](const std::string&) { return peekaroo::Result<void>{}; });
}

TEST(PendingShot, TakesTheNextFreeSuffixAfterAnyExistingEntry) {
    World w;
    w.settings({});
    std::string base = w.shots() + "/2025-03-07-142501";

    // The settings' folder and its missing ancestors are made on the way.
    auto first = keptShot(shotTime(300ms));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, base);
    EXPECT_EQ(fileMode(w.shots()), afterUmask(0700));
    EXPECT_EQ(fileMode(base), afterUmask(0700));

    // Comparing the result with a string also covers failure, since a result that holds an error
    // equals no path.
    EXPECT_EQ(keptShot(shotTime()), base + "-2");
    EXPECT_EQ(keptShot(shotTime()), base + "-3");  // not -2-2

    // A plain file and a dangling link take names as well as folders do.
    writeFile(w.shots() + "/2025-03-07-142502", "");
    EXPECT_EQ(keptShot(shotTime(1s)), w.shots() + "/2025-03-07-142502-2");
    ASSERT_EQ(symlink("/nonexistent", (w.shots() + "/2025-03-07-142503").c_str()), 0);
    // A test for existence that follows links would call this name free, because the link's target
    // is missing.
    EXPECT_EQ(keptShot(shotTime(2s)), w.shots() + "/2025-03-07-142503-2");
    EXPECT_FALSE(exists("/nonexistent"));
}

TEST(PendingShot, IsNoShotFolderUntilKeptAndLeavesNothingUnlessKept) {
    World w;
    w.settings({});
    std::string base = w.shots() + "/2025-03-07-142501";
    std::string written;
    {
        // The inner block ends the life of pending without a keep, which is the case under test.
        // Its path is copied to written so that it can be looked for afterwards.
        auto pending = peekaroo::PendingShot::start(peekaroo::loadSettings(), 2);
        ASSERT_TRUE(pending) << pending.error().message;
        written = pending->path();
        std::string name = std::filesystem::path(written).filename();
        EXPECT_EQ(std::filesystem::path(written).parent_path(), w.shots());
        // While it is being written the folder must not pass for a finished shot, or readers and
        // the sweep would take it for one.
        EXPECT_FALSE(peekaroo::isShotFolderName(name)) << name;
        EXPECT_EQ(fileMode(written), afterUmask(0700));
        for (const char* file : {"full.png", "crop-1.png", "crop-2.png", "crop.png"})
            writeFile(written + "/" + file, "half");
    }
    // The folder goes with its four files in it, so dropping a pending shot has to empty it first.
    EXPECT_FALSE(exists(written));
    EXPECT_EQ(shotFolders(w.shots()), std::vector<std::string>{});

    // Another shot takes the name between the look and the move, with a
    // folder still empty: the shot moves on to the next name, and the text
    // is written again for it.
    auto pending = peekaroo::PendingShot::start(peekaroo::loadSettings());
    ASSERT_TRUE(pending);
    std::vector<std::string> offered;
    // keep calls back with each name it is about to try, before the move. On the first call the
    // callback makes that very folder, playing the rival. It is left empty because rename replaces
    // an empty folder without an error, so a plain rename would swallow the other shot.
    auto kept = pending->keep(shotTime(), [&](const std::string& folder) {
        offered.push_back(folder);
        if (offered.size() == 1) mkdir(folder.c_str(), 0700);
        // The text contains the folder's final path, so what was written for the first name would
        // be wrong under the second.
        writeFile(pending->path() + "/shot.md", folder);
        return peekaroo::Result<void>{};
    });
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(offered, (std::vector<std::string>{base, base + "-2"}));
    EXPECT_EQ(*kept, base + "-2");
    EXPECT_EQ(readFile(base + "-2/shot.md"), base + "-2");
    EXPECT_TRUE(exists(base));
    // The rival's folder is still there and still empty: nothing was moved into it.
    EXPECT_FALSE(exists(base + "/shot.md"));
    EXPECT_FALSE(exists(pending->path()));
}

// A signal that ends the program takes the shot being written with it, and
// the program still ends by that signal.
TEST(PendingShot, GoesWithASignalThatEndsTheProgram) {
    World w;
    w.settings({});
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        // The block runs in a child process, which the signal may end without taking the tests
        // along. Exit codes 1 and 2 stand for a failed start and for a signal that did not kill;
        // either fails the check. _Exit runs no destructors, so the clean-up cannot be credited to
        // them.
        EXPECT_EXIT(
            {
                auto pending = peekaroo::PendingShot::start(peekaroo::loadSettings(), 2);
                if (!pending) std::_Exit(1);
                for (const char* file :
                     {"full.png", "crop.png", "crop-1.png", "crop-2.png", "shot.md"})
                    writeFile(pending->path() + "/" + file, "half");
                raise(signal);
                std::_Exit(2);
            },
            ::testing::KilledBySignal(signal), "");
        std::error_code ec;
        // An error makes is_empty return false, so a missing shots folder fails as well. The child
        // made that folder, and it has to remain with nothing inside.
        EXPECT_TRUE(std::filesystem::is_empty(w.shots(), ec) && !ec) << strsignal(signal);
    }
}

TEST(PendingShot, EndsWithTheCauseWhenTheFolderCannotBeMade) {
    World w;
    std::string file = w.home / "file";
    writeFile(file, "not a folder");
    TempDir readOnly;
    // Declared after readOnly, so it is destroyed first and the mount is gone before the folder
    // beneath it is deleted.
    ScratchMount frozen(readOnly.path(), readOnly.path(), nullptr, MS_BIND | MS_RDONLY);
    ASSERT_TRUE(frozen.mounted()) << "a read-only mount needs root";
    struct Row {
        std::string folder;
        std::string message;
    };
    // Permission bits do not stop root, so these places fail for everyone.
    for (const Row& r :
         {Row{file + "/shots", "mkdir " + file + ": Not a directory"},
          Row{file, "mkdir " + file + ": Not a directory"},
          Row{"/proc/peekaroo-shots", "mkdir /proc/peekaroo-shots: No such file or directory"},
          Row{readOnly.path(),
              "mkdir " + readOnly / ".peekaroo-shot-XXXXXX" + ": Read-only file system"}}) {
        // Each message names the step that failed. For file/shots that is the ancestor, file. A
        // read-only folder that exists fails only at the pending folder, whose name still ends in
        // XXXXXX because no unique one was ever made.
        w.settings({}, r.folder);
        auto made = peekaroo::PendingShot::start(peekaroo::loadSettings());
        ASSERT_FALSE(made) << made->path();
        EXPECT_EQ(made.error().message, r.message);
    }
    EXPECT_EQ(readFile(file), "not a folder");
}

TEST(CheckShotFolder, MakesTheFolderOrSaysAtOnceWhyItCannot) {
    World w;
    // Neither a nor b exists, so the check has to make both.
    w.settings({}, w.home / "a/b");
    auto made = peekaroo::checkShotFolder(peekaroo::loadSettings());
    EXPECT_TRUE(made) << made.error().message;
    EXPECT_EQ(fileMode(w.home / "a/b"), afterUmask(0700));

    // Permission bits do not stop root: a file in the way and a read-only
    // file system stop everyone.
    std::string file = w.home / "file";
    writeFile(file, "not a folder");
    TempDir readOnly;
    ScratchMount frozen(readOnly.path(), readOnly.path(), nullptr, MS_BIND | MS_RDONLY);
    ASSERT_TRUE(frozen.mounted()) << "a read-only mount needs root";
    struct Row {
        std::string folder;
        std::string message;
    };
    // The last two rows differ in the failing step. A missing folder fails in mkdir, while one
    // that exists needs no mkdir, so its message has only the path and the cause: the check must
    // also find out whether something can be written there.
    for (const Row& r :
         {Row{file, "mkdir " + file + ": Not a directory"},
          Row{file + "/shots", "mkdir " + file + ": Not a directory"},
          Row{readOnly / "shots", "mkdir " + readOnly / "shots" + ": Read-only file system"},
          Row{readOnly.path(), readOnly.path() + ": Read-only file system"}}) {
        SCOPED_TRACE(r.folder);
        w.settings({}, r.folder);
        auto checked = peekaroo::checkShotFolder(peekaroo::loadSettings());
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, "could not make the shot folder: " + r.message);
    }
    EXPECT_EQ(readFile(file), "not a folder");
}

TEST(CheckShotFolder, WithoutAHomeFolderThereIsNoShotFolder) {
    World w;
    // Set after the World, so it overrides any HOME in force, and it is undone first.
    ScopedEnv noHome{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
    uid_t stranger = 40000;
    while (::getpwuid(stranger)) ++stranger;
    // A user the password database does not know, for a moment; the saved
    // user keeps the way back (the tests run as root).
    ASSERT_EQ(::setresuid(stranger, stranger, 0), 0) << "needs root";
    // Both calls finish before the user is changed back and before anything is asserted, since an
    // ASSERT that fails in between would return with the wrong user.
    auto checked = peekaroo::checkShotFolder(peekaroo::loadSettings());
    auto made = peekaroo::PendingShot::start(peekaroo::loadSettings());
    ASSERT_EQ(::setresuid(0, 0, 0), 0);

    const std::string noHomeFolder =
        "there is no home folder: HOME is not set and the password database names none for this "
        "user";
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "could not make the shot folder: " + noHomeFolder);
    ASSERT_FALSE(made) << made->path();
    // The same cause without the introduction "could not make the shot folder", which
    // checkShotFolder alone adds.
    EXPECT_EQ(made.error().message, noHomeFolder);
}

TEST(ShotText, HasTheExactLinesForEachKindOfShot) {
    World w;
    // The lines end in a carriage return and a line feed, and the comparison is exact, so a
    // changed line end fails every row.
    const std::string head =
        "# Peekaroo\r\n"
        "The user pointed at part of their screen and pasted this path so you can see what they "
        "mean.\r\n"
        "Open crop.png first (sharp close-up, the pointed-at part is outlined), then full.png "
        "(whole screen, the pointed-at part is outlined and the rest is dimmed).\r\n"
        "\r\n"
        "- Close-up: /home/user/.peekaroos/2025-03-07-142501/crop.png\r\n"
        "- Whole screen: /home/user/.peekaroos/2025-03-07-142501/full.png\r\n"
        "- When: 2025-03-07 14:25:01\r\n";
    // The rectangle passed below is given by its edges, {52, 52, 104, 78}, while the text gives
    // sizes: 104 - 52 makes w 52 and 78 - 52 makes h 26.
    const std::string region =
        "- Region in full.png (pixels): x 52, y 52, w 52, h 26 of 2000x1125\r\n";
    const std::string note =
        "On Wayland no program may ask what is under the pointer, so this peekaroo names no app "
        "or window.";
    struct Row {
        std::string app, title, note, expected;
    };
    // An empty app or title drops its whole line instead of leaving a label with nothing behind
    // it, and the title goes in as it is, with its Markdown characters unescaped. A note follows
    // at the end, after a blank line.
    for (const Row& r : {
             Row{"", "", note, head + region + "\r\n" + note + "\r\n"},
             Row{"firefox", "Peekaroo — a *page* | `x`", "",
                 head + "- App: firefox\r\n- Window: Peekaroo — a *page* | `x`\r\n" + region},
             Row{"", "Only a title", "", head + "- Window: Only a title\r\n" + region},
             Row{"xterm", "", "", head + "- App: xterm\r\n" + region},
         }) {
        // At 999 ms past the second the text still says 14:25:01, so the time is cut and not
        // rounded.
        EXPECT_EQ(peekaroo::shotText("/home/user/.peekaroos/2025-03-07-142501", shotTime(999ms),
                                     r.app, r.title, {52, 52, 104, 78}, 2000, 1125, r.note),
                  r.expected);
    }
}

const std::vector<std::string> shotFiles = {"full.png", "crop.png", "shot.md"};

// A folder in `dir` holding `files`, last modified `age` before `now`.
std::string makeFolder(const TempDir& dir, const std::string& name,
                       const std::vector<std::string>& files, peekaroo::WallTime modified) {
    std::string path = dir / name;
    mkdir(path.c_str(), 0700);
    for (const auto& file : files) writeFile(path + "/" + file, "of " + name);
    // Has to come last, because creating files in the folder sets its modification time anew.
    setModified(path, modified);
    return path;
}

TEST(SweepFolder, DeletesOnlyShotFoldersOlderThanTheSpan) {
    TempDir dir, outside;
    // The odd nanoseconds make sure that ages are compared in full precision and not in whole
    // seconds.
    const auto now = shotTime(123456789ns);
    auto folder = [&](const std::string& name, std::chrono::nanoseconds age) {
        return makeFolder(dir, name, shotFiles, now - age);
    };
    // The limit itself is still kept: at 60 s the shot stays, and one nanosecond more deletes it.
    std::string atSpan = folder("2025-03-07-142501", 60s);
    std::string justOver = folder("2025-03-07-142502", 60s + 1ns);
    std::string over = folder("2025-03-07-142503-2", 61s);
    // Age comes from the modification time and not from the name, so a folder named for the year
    // 2000 but changed just now stays.
    std::string oldNameFresh = folder("2000-01-01-000000", 0s);
    std::string wrongName = folder("2025-03-07-1425", 1h);
    std::string trailingSpace = folder("2025-03-07-142504 ", 1h);
    std::string prefixed = folder("x2025-03-07-142505", 1h);

    std::string oldFile = dir / "2025-03-07-142506";
    writeFile(oldFile, "file");
    setModified(oldFile, now - 1h);
    std::string target = outside / "2025-03-07-142507";
    mkdir(target.c_str(), 0700);
    writeFile(target + "/shot.md", "keep");
    setModified(target, now - 1h);
    std::string link = dir / "2025-03-07-142508";
    // The link has a shot's name and leads to what looks like an old shot elsewhere. Neither the
    // link nor the files behind it may go.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setModified(link, now - 1h);

    peekaroo::sweepFolder(dir.path(), 1min, now);

    for (const auto& kept :
         {atSpan, oldNameFresh, wrongName, trailingSpace, prefixed, oldFile, link})
        EXPECT_TRUE(exists(kept)) << kept;
    // Looks inside as well, since a folder that remains but has been emptied would pass the check
    // above.
    EXPECT_TRUE(exists(atSpan + "/shot.md"));
    for (const auto& gone : {justOver, over}) EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_EQ(readFile(target + "/shot.md"), "keep");

    // Kept for ever, no shot goes.
    peekaroo::sweepFolder(dir.path(), peekaroo::keptForever, now + 24h * 365 * 100);
    EXPECT_TRUE(exists(atSpan + "/shot.md"));

    // The folder may not exist yet when a sweep runs, which must not throw.
    peekaroo::sweepFolder(dir / "missing", 1min, now);  // silently nothing
}

// With the folder setting on a folder the user keeps other things in, a
// folder of theirs may have a shot's name and age.
TEST(SweepFolder, LeavesAFolderWithAnythingButAShotsFilesWhole) {
    TempDir dir, outside;
    const auto now = shotTime();
    writeFile(outside / "photo.jpg", "the user's");
    struct Row {
        std::vector<std::string> files;
        bool deleted;
    };
    // A folder goes only if every name in it is one a shot can write, and an empty one passes that
    // test. Crops are numbered from 1 without leading zeros, so crop-12.png fits while crop-0.png,
    // crop-01.png and crop-.png do not. Case matters, and of the suffixes to shot.md only .new
    // belongs to a shot.
    const Row rows[] = {
        {shotFiles, true},
        {{}, true},
        {{"full.png", "crop.png", "crop-1.png", "crop-12.png", "shot.md", "shot.md.new"}, true},
        {{"full.png", "crop.png", "shot.md", "holiday.jpg"}, false},
        {{"notes.txt"}, false},
        {{"crop-0.png"}, false},
        {{"crop-01.png"}, false},
        {{"crop-.png"}, false},
        {{"Full.png"}, false},
        {{"shot.md.old"}, false},
    };
    std::vector<std::string> folders;
    // The index is the last digit of the six for the time, which works for 0 to 9. An eleventh row
    // would give seven digits, and such a folder would be kept for its name alone.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        folders.push_back(
            makeFolder(dir, "2020-01-01-00000" + std::to_string(i), rows[i].files, now - 1h));
    // A subfolder, and a link where a picture would be.
    std::string nested = makeFolder(dir, "2020-01-02-000000", {"shot.md"}, now);
    ASSERT_EQ(mkdir((nested + "/inner").c_str(), 0700), 0);
    // Making the subfolder has just renewed the folder's time, so it is aged again; otherwise it
    // would be kept merely for being fresh.
    setModified(nested, now - 1h);
    std::string linked = makeFolder(dir, "2020-01-03-000000", {"shot.md"}, now);
    // The name full.png is right but the entry is a link, so the name alone is not enough for
    // deletion.
    ASSERT_EQ(symlink((outside / "photo.jpg").c_str(), (linked + "/full.png").c_str()), 0);
    setModified(linked, now - 1h);

    peekaroo::sweepFolder(dir.path(), 1min, now);

    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(folders[i]);
        EXPECT_EQ(exists(folders[i]), !rows[i].deleted);
        if (rows[i].deleted) continue;
        // All or nothing: in a folder that stays, even the files a shot could have written must be
        // untouched.
        for (const auto& file : rows[i].files)
            EXPECT_EQ(readFile(folders[i] + "/" + file), "of 2020-01-01-00000" + std::to_string(i));
    }
    EXPECT_EQ(readFile(nested + "/shot.md"), "of 2020-01-02-000000");
    EXPECT_TRUE(exists(nested + "/inner"));
    EXPECT_EQ(readFile(linked + "/shot.md"), "of 2020-01-03-000000");
    EXPECT_TRUE(exists(linked + "/full.png"));
    EXPECT_EQ(readFile(outside / "photo.jpg"), "the user's");
}

TEST(SweepFolder, RemovesWhatUnfinishedShotsLeftOnceNoShotOwnsIt) {
    TempDir dir;
    const auto now = shotTime();
    // Takes the files as well as the age, because an unfinished folder is also judged by what it
    // contains.
    auto folder = [&](const std::string& name, std::vector<std::string> files,
                      std::chrono::nanoseconds age) {
        return makeFolder(dir, name, files, now - age);
    };
    // Unfinished folders have an age limit of their own, somewhere between the 9 minutes of fresh
    // and the 11 of this one. The name needs exactly six characters after the last dash, so the
    // one with five is left alone.
    std::string stale = folder(".peekaroo-shot-a1B2c3", {"full.png", "crop.png"}, 11min);
    std::string staleMarked = folder(".peekaroo-shot-d4E5f6", {"full.png", "crop-1.png"}, 11min);
    std::string fresh = folder(".peekaroo-shot-g7H8i9", {"full.png"}, 9min);
    std::string theUsers = folder(".peekaroo-shot-j0K1l2", {"full.png", "mine.txt"}, 11min);
    std::string shortName = folder(".peekaroo-shot-m3N4o", {"full.png"}, 11min);
    std::string otherMark = folder(".peekaroo-shut-p5Q6r7", {"full.png"}, 11min);
    // A shot still writing holds its folder's lock, however old the folder.
    std::string held = folder(".peekaroo-shot-s8T9u0", {"full.png"}, 1h);
    peekaroo::UniqueFd lock(open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A flock belongs to the opened description and not to the process, so the sweep meets this
    // lock when it opens the folder itself, although both run in the same program.
    ASSERT_EQ(flock(lock.get(), LOCK_EX | LOCK_NB), 0);

    // However long shots are kept.
    peekaroo::sweepFolder(dir.path(), peekaroo::keptForever, now);

    for (const auto& gone : {stale, staleMarked}) EXPECT_FALSE(exists(gone)) << gone;
    for (const auto& kept : {fresh, theUsers, shortName, otherMark, held})
        EXPECT_TRUE(exists(kept + "/full.png")) << kept;
    EXPECT_EQ(readFile(theUsers + "/mine.txt"), "of .peekaroo-shot-j0K1l2");

    // Closing the descriptor gives up the lock, as the end of a process would. Nothing else about
    // the folder changes, so the lock alone had kept it.
    lock.reset();
    peekaroo::sweepFolder(dir.path(), peekaroo::keptForever, now);
    EXPECT_FALSE(exists(held));
}

TEST(Sweep, UsesTheKeepForSetting) {
    struct Row {
        const char* keepFor;
        bool deleted;
    };
    // Both folders are 48 hours old. That is over 1m and over the 1d which "nonsense" falls back
    // to, but under the 168 hours of 1w.
    for (const Row& r : {Row{"1m", true}, Row{"forever", false}, Row{"FOREVER", false},
                         Row{"1w", false}, Row{"nonsense", true /* falls back to 1d */}}) {
        World w;
        w.settings({std::string("\"keepFor\": \"") + r.keepFor + "\""});
        std::string old = w.shots() + "/2025-03-07-142501";
        // What a killed shot left goes whatever the setting.
        std::string unfinished = w.shots() + "/.peekaroo-shot-a1B2c3";
        // No shot has been started in this World, so nothing has made the shots folder yet.
        mkdir(w.shots().c_str(), 0700);
        for (const auto& folder : {old, unfinished}) {
            mkdir(folder.c_str(), 0700);
            // Ages are taken from the real clock here, because sweep has no parameter for the
            // time.
            setModified(folder, std::chrono::system_clock::now() - std::chrono::hours(24 * 2));
        }
        peekaroo::sweep(peekaroo::loadSettings());
        EXPECT_EQ(!exists(old), r.deleted) << r.keepFor;
        EXPECT_FALSE(exists(unfinished)) << r.keepFor;
    }
}

}  // namespace
