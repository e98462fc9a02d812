/*
 * Checks how JSON text becomes a settings record, where the settings file and picture folder are
 * placed, and how the file is created and read on disk. Most parsing rows start from hand-written
 * defaults, change the fields the input should affect, and compare the two records as text through
 * describe. Paths and the default folder depend on HOME and XDG_CONFIG_HOME, so the fixtures and
 * path tests set both before calling the code. The file tests work in a temporary home, and one
 * path test briefly changes the user of the whole process.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/paths.hpp"
#include "support.hpp"

namespace {

using peekaroo::settings;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// One line per field, so a failed comparison shows what differs.
std::string describe(const settings& s) {
    // Keeps an absent value apart from false and from an empty text, which a plain comparison of
    // the on/off answers would not. The branch has to be if constexpr, because neither arm
    // compiles for the other's type.
    auto optional = [](const auto& value) -> std::string {
        if (!value) return "<absent>";
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>)
            return *value ? "true" : "false";
        else
            return "\"" + *value + "\"";
    };
    // A field left out of this text is not compared by the tests that rely on it, so a new setting
    // has to be added here too.
    return "Folder \"" + s.Folder + "\"\nKeepFor \"" + s.KeepFor + "\"\nPrefix " +
           optional(s.Prefix) + "\nHotkey \"" + s.Hotkey + "\"\nSound \"" + s.Sound.value +
           "\"\nBanner " + optional(s.Banner) + "\nPasteInto \"" + s.PasteInto + "\"\nReadText " +
           optional(s.ReadText) + "\nMarkup \"" + s.Markup + "\"\n";
}

// Written out by hand instead of taken from parseSettings(""), so that a wrong default in the
// parser shows. The folder is right only while HOME is /home/u, as ParseSettings sets it. Sound,
// Banner, PasteInto and ReadText stay as a new record has them, meaning not chosen by the user.
settings builtInDefaults() {
    settings s;
    s.Folder = "/home/u/.peekaroos";
    s.KeepFor = "1d";
    s.Prefix = "peekaroo: ";
    s.Hotkey = "ctrl+shift+1";
    s.Markup = "ctrl+shift+2";
    return s;
}

class ParseSettings : public ::testing::Test {
protected:
    // Set before each test body runs, since the default folder and a leading ~ are worked out from
    // HOME during parsing.
    ScopedEnv env{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", std::nullopt}};
};

struct Case {
    std::string name;
    std::string input;
    std::function<void(settings&)> change;  // applied to the built-in defaults
};

// Every row gets fresh defaults, so one row's change cannot leak into the next. The whole record
// is compared, so a key that disturbs some other field fails as well.
void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.input);
        settings expected = builtInDefaults();
        // A row with nullptr expects the plain defaults; calling an empty std::function would
        // throw.
        if (c.change) c.change(expected);
        EXPECT_EQ(describe(peekaroo::parseSettings(c.input)), describe(expected));
    }
}

// The default file spells out choices that an empty input leaves open, so the records differ in
// four fields although banner and sound are on in both. The sound differs too: the file names
// "feed", while a missing key plays "tink".
TEST_F(ParseSettings, DefaultFileReadsAsDefaults) {
    settings s = peekaroo::parseSettings(peekaroo::defaultSettingsFile());
    settings expected = builtInDefaults();
    expected.Sound.value = "feed";
    expected.Banner = true;
    expected.PasteInto = "off";
    expected.ReadText = true;
    EXPECT_EQ(describe(s), describe(expected));
    EXPECT_TRUE(s.soundOn());
    EXPECT_TRUE(s.bannerOn());
}

// A wrong type or a syntax error anywhere discards the whole input, including the good keys.
// Nothing may therefore be taken over until the document has been read to its end, as the rows
// with text after the closing brace show.
TEST_F(ParseSettings, AnyFaultGivesEveryDefault) {
    // A valid key placed beside the fault: if the parser kept what it had read so far, Folder
    // would be "/shots" and the row would fail.
    const std::string folder = R"("folder": "/shots", )";
    expectCases({
        {"empty input", "", nullptr},
        {"white space only", " \n", nullptr},
        {"string as a flag", "{" + folder + R"("banner": "no"})", nullptr},
        {"number as a sound", "{" + folder + R"("sound": 5})", nullptr},
        {"array as a sound", "{" + folder + R"("sound": []})", nullptr},
        {"object as a sound", "{" + folder + R"("sound": {}})", nullptr},
        {"number as a text", R"({"folder": 5})", nullptr},
        {"flag as a text", "{" + folder + R"("prefix": true})", nullptr},
        {"text as a flag", "{" + folder + R"("readText": "yes"})", nullptr},
        {"number as keepFor", "{" + folder + R"("keepFor": 5})", nullptr},
        {"fault after the key", R"({"banner": "no", "folder": "/shots"})", nullptr},
        {"trailing word", R"({"folder": "/shots"} x)", nullptr},
        {"second object", R"({"folder": "/shots"}{})", nullptr},
        {"trailing comma", R"({"folder": "/shots",})", nullptr},
        {"unclosed", R"({"folder": "/shots")", nullptr},
        {"top-level array", R"([{"folder": "/shots"}])", nullptr},
        {"top-level null", "null", nullptr},
        {"top-level number", "5", nullptr},
        {"comment", "{/* c */" + folder + R"("banner": true})", nullptr},
    });
}

// Keys match in any letter case and the last one in the document wins, however it is spelled.
// Reading into a sorted map first would break this: "Folder" sorts before "folder", so the input
// "/a" then "/b" would end as "/a". Null differs by kind: a text keeps its earlier value, a flag
// goes back to absent.
TEST_F(ParseSettings, KeysAndNulls) {
    expectCases({
        {"unknown keys of any type",
         R"({"_help": {"a": [1, {"b": null}]}, "x": 5, "folder": "/a"})",
         [](settings& s) { s.Folder = "/a"; }},
        {"trailing white space", "{\"folder\": \"/a\"}\n\n", [](settings& s) { s.Folder = "/a"; }},
        {"key in other case", R"({"KeepFor": "2h", "FOLDER": "/f", "PasteINTO": "x"})",
         [](settings& s) {
             s.KeepFor = "2h";
             s.Folder = "/f";
             s.PasteInto = "x";
         }},
        {"folded key later wins", R"({"folder": "/a", "Folder": "/b"})",
         [](settings& s) { s.Folder = "/b"; }},
        {"exact key later wins", R"({"Folder": "/b", "folder": "/a"})",
         [](settings& s) { s.Folder = "/a"; }},
        {"repeated key in document order", R"({"folder": "/a", "FOLDER": "/b", "folder": "/c"})",
         [](settings& s) { s.Folder = "/c"; }},
        {"long s and Kelvin sign fold", "{\"\u017fOUND\": \"off\", \"\u212aeepFor\": \"2h\"}",
         [](settings& s) {
             // U+017F folds to s and U+212A to k, so matching keys by ASCII case alone is not
             // enough.
             s.Sound.value = "off";
             s.KeepFor = "2h";
         }},
        {"null text keeps earlier value", R"({"folder": "/a", "folder": null})",
         [](settings& s) { s.Folder = "/a"; }},
        {"null text alone", R"({"folder": null, "hotkey": null})", nullptr},
        {"null flag is absent", R"({"banner": false, "banner": null, "readText": null})", nullptr},
        {"flags", R"({"banner": false, "readText": false})",
         [](settings& s) {
             // False must not end up as absent, because an absent flag counts as on.
             s.Banner = false;
             s.ReadText = false;
         }},
    });
}

// Each value has its own treatment. Sound names and the words off and previous are trimmed and
// lower-cased, while a program name is trimmed but keeps its case. keepFor and the hotkeys are
// checked yet stored as written, so whoever uses them has to parse them again. A value of the
// right type that fails its check gives the default.
TEST_F(ParseSettings, ValuesNormalised) {
    // In a folder, ~ stands for the home folder when alone or followed by a slash or backslash.
    // The run of separators after it and the one at the end go, so ~/\/x/y/ becomes /home/u/x/y. A
    // path without ~ is not resolved, and its ".." stays.
    expectCases({
        {"prefix empty", R"({"prefix": ""})", [](settings& s) { s.Prefix = ""; }},
        {"prefix spaces kept", R"({"prefix": "  see "})", [](settings& s) { s.Prefix = "  see "; }},
        {"prefix null", R"({"prefix": null})", nullptr},
        {"prefix null after value", R"({"prefix": "x", "prefix": null})", nullptr},
        {"tilde alone", R"({"folder": "~"})", [](settings& s) { s.Folder = "/home/u"; }},
        {"tilde slash", R"({"folder": "~/x"})", [](settings& s) { s.Folder = "/home/u/x"; }},
        {"tilde backslash", R"({"folder": "~\\x"})", [](settings& s) { s.Folder = "/home/u/x"; }},
        {"tilde mixed", R"({"folder": "~/\\/x/y/"})",
         [](settings& s) { s.Folder = "/home/u/x/y"; }},
        {"relative folder kept", R"({"folder": "shots/../x"})",
         [](settings& s) { s.Folder = "shots/../x"; }},
        {"keepFor as written", R"({"keepFor": " 10M "})", [](settings& s) { s.KeepFor = " 10M "; }},
        {"keepFor forever", R"({"keepFor": "FOREVER"})",
         [](settings& s) { s.KeepFor = "FOREVER"; }},
        {"keepFor zero", R"({"keepFor": "0m"})", nullptr},
        {"keepFor word", R"({"keepFor": "soon"})", nullptr},
        {"keepFor too long", R"({"keepFor": "9223372037s"})", nullptr},
        {"hotkey valid kept", R"({"hotkey": "Ctrl + Alt + S"})",
         [](settings& s) { s.Hotkey = "Ctrl + Alt + S"; }},
        {"hotkey shift only", R"({"hotkey": "shift+a"})", nullptr},
        {"hotkey empty", R"({"hotkey": ""})", nullptr},
        {"markup invalid", R"({"markupHotkey": "shift+b"})", nullptr},
        {"markup valid", R"({"markupHotkey": "win+m"})", [](settings& s) { s.Markup = "win+m"; }},
        {"sound true", R"({"sound": true})", nullptr},
        {"sound false", R"({"sound": false})", [](settings& s) { s.Sound.value = "off"; }},
        {"sound null", R"({"sound": null})", [](settings& s) { s.Sound.value = "off"; }},
        {"sound OFF", R"({"sound": " OFF "})", [](settings& s) { s.Sound.value = "off"; }},
        {"sound named", R"({"sound": " Tink "})", [](settings& s) { s.Sound.value = "tink"; }},
        {"sound unknown", R"({"sound": "beep"})", nullptr},
        {"paste previous", R"({"pasteInto": " Previous "})",
         [](settings& s) { s.PasteInto = "previous"; }},
        {"paste off", R"({"pasteInto": "OFF"})", [](settings& s) { s.PasteInto = "off"; }},
        {"paste blank", R"({"pasteInto": "  "})", nullptr},
        {"paste program", R"({"pasteInto": " Code.exe "})",
         [](settings& s) { s.PasteInto = "Code.exe"; }},
    });
}

// Tests the answers the rest of the program asks for instead of the raw fields. With nothing set,
// banner, sound and text reading are on and pasting is off. The sound name is empty when sound is
// off and "tink" when the name is missing or unknown. No path is compared, so HOME need not be
// fixed here.
TEST(SettingsRecord, Operations) {
    struct Case {
        std::string input;
        bool banner, sound, paste, readText;
        std::string soundName;
    };
    // The row with "beep" and "Code.exe" shows that an unknown sound name, unlike a wrong type,
    // leaves the other keys in force.
    const Case cases[] = {
        {"", true, true, false, true, "tink"},
        {R"({"banner": false, "sound": false, "readText": false})", false, false, false, false, ""},
        {R"({"banner": true, "sound": "speech", "pasteInto": "previous", "readText": true})", true,
         true, true, true, "speech"},
        {R"({"sound": "beep", "pasteInto": "Code.exe"})", true, true, true, true, "tink"},
        {R"({"pasteInto": " off "})", true, true, false, true, "tink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        settings s = peekaroo::parseSettings(c.input);
        EXPECT_EQ(s.bannerOn(), c.banner);
        EXPECT_EQ(s.soundOn(), c.sound);
        EXPECT_EQ(s.pasteOn(), c.paste);
        EXPECT_EQ(s.readTextOn(), c.readText);
        EXPECT_EQ(s.soundName(), c.soundName);
    }
}

// The home folder the password database names for the user running the tests.
std::string databaseHome() {
    // Null when the database has no entry for the user. The entry lives in storage that a later
    // call may overwrite, so the name is copied into the returned string.
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(SettingsPaths, FromEnvironment) {
    // Without HOME the password database's home folder takes its place, so
    // that no path becomes relative to the working folder.
    const std::string db = databaseHome();
    // An empty name would turn the expected paths below into "/.peekaroos" and the like, and the
    // rows would prove nothing.
    ASSERT_FALSE(db.empty());
    struct Case {
        std::optional<std::string> home, xdg;
        std::string path, folder;
    };
    // An empty HOME counts as unset, and a slash at its end is not doubled. XDG_CONFIG_HOME is
    // used only when it is an absolute path; it moves the settings file but not the picture
    // folder.
    const Case cases[] = {
        {"/h", std::nullopt, "/h/.config/Peekaroo/settings.json", "/h/.peekaroos"},
        {"/h/", "", "/h/.config/Peekaroo/settings.json", "/h/.peekaroos"},
        {"/h", "/x/conf", "/x/conf/Peekaroo/settings.json", "/h/.peekaroos"},
        {"/h", "rel/conf", "/h/.config/Peekaroo/settings.json", "/h/.peekaroos"},
        {"", "/x", "/x/Peekaroo/settings.json", db + "/.peekaroos"},
        {std::nullopt, std::nullopt, db + "/.config/Peekaroo/settings.json", db + "/.peekaroos"},
        {std::nullopt, "rel", db + "/.config/Peekaroo/settings.json", db + "/.peekaroos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home.value_or("<unset>") + " " + c.xdg.value_or("<unset>"));
        // The variables change from row to row within one process, so the paths have to be worked
        // out on each call and not remembered from the first.
        ScopedEnv env{{"HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg}};
        EXPECT_EQ(peekaroo::settingsPath(), c.path);
        EXPECT_EQ(peekaroo::defaultFolder(), c.folder);
        // The expected "/h" fits because each row with a non-empty HOME uses /h or /h/; a row with
        // another home would need this changed.
        EXPECT_EQ(peekaroo::parseSettings(R"({"folder": "~/x"})").Folder,
                  (c.home && !c.home->empty() ? "/h" : db) + "/x");
    }
}

TEST(SettingsPaths, WithoutAnyHomeFolderNothingLandsInTheWorkingFolder) {
    // With both variables unset, the password database is the one source left for a home folder,
    // and the next step takes that away too.
    ScopedEnv env{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
    // Climbs from here to the first id without an entry, since the machine running the tests may
    // have given this one to somebody.
    uid_t stranger = 40000;
    while (::getpwuid(stranger)) ++stranger;
    // Real and effective user for a moment: one the password database does
    // not know. The saved user keeps the way back (the tests run as root).
    ASSERT_EQ(::setresuid(stranger, stranger, 0), 0) << "needs root";
    // The results are only collected here and checked once the user is root again. A failed ASSERT
    // returns from the test at once and would leave the tests after it running as the stranger.
    auto home = peekaroo::homeFolder();
    std::string path = peekaroo::settingsPath();
    std::string folder = peekaroo::defaultFolder();
    settings loaded = peekaroo::loadSettings();
    settings tilde = peekaroo::parseSettings(R"({"folder": "~/x"})");
    // Allowed because the saved user id is still 0: a process without privileges may switch to its
    // real, effective or saved id.
    ASSERT_EQ(::setresuid(0, 0, 0), 0);

    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message,
              "there is no home folder: HOME is not set and the password database names none "
              "for this user");
    // Without a home the paths are empty, not "/.config/..." or something relative, and loading
    // still yields a record. Code that uses a path or Folder has to treat empty as "no place to
    // write".
    EXPECT_EQ(path, "");
    EXPECT_EQ(folder, "");
    EXPECT_EQ(loaded.Folder, "");
    EXPECT_EQ(tilde.Folder, "");
}

// The members depend on each other in the order they are declared: the home path needs the
// temporary folder, and the environment and file path need the home. Reordering them would read a
// string before it is built. The home folder is only named here, not created.
class SettingsFile : public ::testing::Test {
protected:
    TempDir dir;
    std::string home = dir / "home";
    ScopedEnv env{{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}};
    std::string path = home + "/.config/Peekaroo/settings.json";

    // Makes the folders one level at a time, since mkdir does not create parents. Its results are
    // ignored because a test may call this repeatedly, and then the folders already exist.
    void place(const std::string& content) {
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/.config").c_str(), 0700);
        ::mkdir((home + "/.config/Peekaroo").c_str(), 0700);
        // Mode 0644 differs from the 0600 the program gives its own file, so replacing the file or
        // tightening its mode would show.
        testing_support::writeFile(path, content, 0644);
    }
};

TEST_F(SettingsFile, FirstStartWritesDefaultFile) {
    // With no mask at all, only the modes asked for can show.
    mode_t oldMask = ::umask(0);
    // The mask belongs to the whole process, so no check stands between clearing it and putting it
    // back; an early return would leave it cleared for later tests.
    std::string written = peekaroo::ensureSettingsFile();
    ::umask(oldMask);

    EXPECT_EQ(written, path);
    std::string bytes = testing_support::readFile(path);
    EXPECT_EQ(bytes, peekaroo::defaultSettingsFile());
    // Two lines for the braces, one for _help and one for each of the nine settings.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 12);
    EXPECT_TRUE(bytes.starts_with("{\n  \"_help\": \"Peekaroo settings for Linux. "));
    // The help names every key and says nothing of another system's tray,
    // OCR or programs.
    std::string help = nlohmann::json::parse(bytes)["_help"].get<std::string>();
    for (std::string_view key : {"folder:", "keepFor:", "prefix:", "hotkey:", "markupHotkey:",
                                 "sound:", "banner:", "pasteInto:", "readText:", "~/.peekaroos",
                                 "restart"})
        EXPECT_NE(help.find(key), std::string::npos) << key;
    // The help has been decoded from JSON by now, so this looks for a single real backslash and
    // not for the escapes in the file.
    for (std::string_view foreign : {"tray", "Windows", ".exe", "\\"})
        EXPECT_EQ(help.find(foreign), std::string::npos) << foreign;
    EXPECT_TRUE(bytes.ends_with("  \"readText\": true\n}\n"));

    // The home folder is checked as well, since it did not exist and had to be created along with
    // the two below it.
    EXPECT_EQ(testing_support::fileMode(home), 0700u);
    EXPECT_EQ(testing_support::fileMode(home + "/.config"), 0700u);
    EXPECT_EQ(testing_support::fileMode(home + "/.config/Peekaroo"), 0700u);
    EXPECT_EQ(testing_support::fileMode(path), 0600u);

    settings loaded = peekaroo::loadSettings();
    // Compares what was read back from disk with the same bytes parsed directly, so a loader that
    // quietly fell back to defaults would be caught by the sound name, among others.
    EXPECT_EQ(describe(loaded), describe(peekaroo::parseSettings(bytes)));
    EXPECT_EQ(loaded.Folder, home + "/.peekaroos");
}

// Whatever the file holds, it is the user's: valid settings, settings with a fault, and even an
// empty file, which must not be mistaken for a missing one.
TEST_F(SettingsFile, ExistingFileNeverRewritten) {
    for (std::string content : {std::string(R"({"folder": "/mine", "keepFor": "2h"})"),
                                std::string(R"({"banner": "no"})"), std::string()}) {
        SCOPED_TRACE(content);
        place(content);
        EXPECT_EQ(peekaroo::ensureSettingsFile(), path);
        EXPECT_EQ(testing_support::readFile(path), content);
        EXPECT_EQ(testing_support::fileMode(path), 0644u);
    }
    // The loop ended with an empty file, so real settings are put back before loading.
    place(R"({"folder": "/mine", "keepFor": "2h"})");
    settings s = peekaroo::loadSettings();
    EXPECT_EQ(s.Folder, "/mine");
    EXPECT_EQ(s.KeepFor, "2h");
}

TEST_F(SettingsFile, UnreadablePathGivesDefaults) {
    // Taken from the parser and not from builtInDefaults, whose folder is fixed to /home/u while
    // HOME is a temporary folder here.
    settings defaults = peekaroo::parseSettings("");
    EXPECT_EQ(describe(peekaroo::loadSettings()), describe(defaults)) << "no file";

    // A folder in the file's place is left alone.
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    std::string config = home + "/.config/Peekaroo";
    ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The returned path is ignored; what counts is that the folder is still there afterwards. The
    // rmdir further down would also fail if anything had been put inside it.
    peekaroo::ensureSettingsFile();
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(describe(peekaroo::loadSettings()), describe(defaults)) << "folder";

    // A FIFO must not block the reader.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(describe(peekaroo::loadSettings()), describe(defaults)) << "fifo";
}

// Goes further than comparing paths: the file is really written, and then read from under HOME.
// Had "conf" been followed, it would have landed in whatever folder the tests were started from.
TEST(SettingsFileRelative, RelativeConfigHomeIsIgnored) {
    TempDir dir;
    ScopedEnv env{{"HOME", dir.path()}, {"XDG_CONFIG_HOME", "conf"}};
    EXPECT_EQ(peekaroo::ensureSettingsFile(), dir.path() + "/.config/Peekaroo/settings.json");
    EXPECT_EQ(testing_support::readFile(dir.path() + "/.config/Peekaroo/settings.json"),
              peekaroo::defaultSettingsFile());
}

}  // namespace
