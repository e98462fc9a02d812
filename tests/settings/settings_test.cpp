/*
 * Pins down how settings text becomes a Settings record, and how the settings file is found,
 * written, read and reported on. The text tests feed JSON to parseSettings and compare the whole
 * record, through describe, with the built-in defaults plus a change, while problemLines gets the
 * messages for the same text from checkSettings. The file tests work in a temporary home, where
 * they call ensureSettingsFile and loadSettings. What loading reports lands in the global heard,
 * through a callback that the SettingsFile fixture installs and removes. Paths depend on HOME and
 * XDG_CONFIG_HOME, so tests that compare paths fix both first.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "support.hpp"

namespace {

using peekaroo::Settings;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// One line per field, so a failed comparison shows what differs.
std::string describe(const Settings& s) {
    // Text is quoted and a missing value is not, so an absent prefix prints as <absent> and an
    // empty one as "". The choice has to be made with if constexpr, since neither return statement
    // compiles for the other type.
    auto optional = [](const auto& value) -> std::string {
        if (!value) return "<absent>";
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>)
            return *value ? "true" : "false";
        else
            return "\"" + *value + "\"";
    };
    // The quotes make spaces at either end of a value visible in a failure. Two records count as
    // equal when these ten fields are, so a new field of Settings needs a line here before the
    // comparisons can see it.
    return "Folder \"" + s.folder + "\"\nKeepFor \"" + s.keepFor + "\"\nPrefix " +
           optional(s.prefix) + "\nHotkey \"" + s.hotkey + "\"\nSound \"" + s.sound.value +
           "\"\nBanner " + optional(s.banner) + "\nPasteInto \"" + s.pasteInto + "\"\nReadText " +
           optional(s.readText) + "\nMarkup \"" + s.markup + "\"\nClipboardImage " +
           optional(s.clipboardImage) + "\n";
}

// What parsing gives when the text sets nothing, for a HOME of /home/u. Banner, readText and
// clipboardImage stay absent and the sound keeps its initial value: a default is left unset there,
// and accessors such as bannerOn() decide what absent means.
Settings builtInDefaults() {
    Settings s;
    s.folder = "/home/u/.peekaroos";
    s.keepFor = "1d";
    s.prefix = "peekaroo: ";
    s.hotkey = "ctrl+shift+1";
    s.markup = "ctrl+shift+2";
    return s;
}

// Expected folders such as /home/u/.peekaroos hold only under this environment. As a member of the
// fixture, env is set before the test body starts and lasts until the body has ended.
class ParseSettings : public ::testing::Test {
protected:
    ScopedEnv env{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", std::nullopt}};
};

// An empty change, written as nullptr in the tables, says that the input must read exactly as the
// defaults.
struct Case {
    std::string name;
    std::string input;
    std::function<void(Settings&)> change;  // applied to the built-in defaults
};

// The expected record starts afresh from the defaults for each case, so changes do not add up. The
// check on change is needed because calling an empty std::function throws.
void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.input);
        Settings expected = builtInDefaults();
        if (c.change) c.change(expected);
        EXPECT_EQ(describe(peekaroo::parseSettings(c.input)), describe(expected));
    }
}

// The default file spells out values that an empty text leaves absent, so the record differs from
// builtInDefaults() in five fields. The sound is one that differs in effect too: the file names
// "feed", while a text without the key plays "tink", as SettingsRecord shows.
TEST_F(ParseSettings, DefaultFileReadsAsDefaults) {
    Settings s = peekaroo::parseSettings(peekaroo::defaultSettingsFile());
    Settings expected = builtInDefaults();
    expected.sound.value = "feed";
    expected.banner = true;
    expected.pasteInto = "off";
    expected.readText = true;
    expected.clipboardImage = true;
    EXPECT_EQ(describe(s), describe(expected));
    EXPECT_TRUE(s.soundOn());
    EXPECT_TRUE(s.bannerOn());
}

// The problems of `input` as they are told, with "P" for the file's path.
std::vector<std::string> problemLines(std::string_view input) {
    // Keeps the order in which checkSettings lists the problems. The callers compare whole
    // vectors, so both a changed order and an extra line fail a test.
    std::vector<std::string> lines;
    for (const auto& problem : peekaroo::checkSettings(input).problems)
        lines.push_back(peekaroo::problemLine("P", problem));
    return lines;
}

// Only a fault of the document itself loses the whole file.
TEST_F(ParseSettings, ADocumentFaultGivesEveryDefaultAndIsNamed) {
    // Goes into one of the broken documents below. Like the others that hold a folder, it offers a
    // good "/shots" which must not get through, so a partial read would show in the folder.
    const std::string folder = R"("folder": "/shots", )";
    const std::string suffix = "; every setting takes its default";
    struct Case {
        std::string input, message;
    };
    // Columns count from one. In the first row the closing brace is character 20 and the stray x
    // is character 22, which is the column named. An unclosed object is reported one past its last
    // character: 19 characters, column 20. Valid JSON that is no object gets the plain message
    // without a position.
    const Case cases[] = {
        {R"({"folder": "/shots"} x)",
         "parse error at line 1, column 22: syntax error while parsing value - invalid literal; "
         "last read: '\"/shots\"} x'; expected end of input"},
        {R"({"folder": "/shots"}{})",
         "parse error at line 1, column 21: syntax error while parsing value - unexpected '{'; "
         "expected end of input"},
        {R"({"folder": "/shots",})",
         "parse error at line 1, column 21: syntax error while parsing object key - unexpected "
         "'}'; expected string literal"},
        {R"({"folder": "/shots")",
         "parse error at line 1, column 20: syntax error while parsing object - unexpected end "
         "of input; expected '}'"},
        {"{/* c */" + folder + R"("banner": true})",
         "parse error at line 1, column 2: syntax error while parsing object key - invalid "
         "literal; last read: '{/'; expected string literal"},
        {R"([{"folder": "/shots"}])", "not a JSON object"},
        {"null", "not a JSON object"},
        {"5", "not a JSON object"},
        {" \n",
         "parse error at line 2, column 1: syntax error while parsing value - unexpected "
         "end of input; expected '[', '{', or a literal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // The same text goes through both entry points: parseSettings must fall back in silence to
        // the full defaults, and checkSettings must give exactly one line for the whole document.
        EXPECT_EQ(describe(peekaroo::parseSettings(c.input)), describe(builtInDefaults()));
        EXPECT_EQ(problemLines(c.input), std::vector<std::string>{"P: " + c.message + suffix});
    }
    // A quoted token of the whole file is cut to a line's length.
    std::string unclosed = R"({"folder": ")" + std::string(70000, 'a');
    // The string never closes, so the parser's last token is over 70000 bytes long. The finished
    // line, with path, position and suffix, must still stay under 300 bytes.
    auto lines = problemLines(unclosed);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 300u) << lines[0];
    // The cut falls inside the parser's message and not at the end of the line, so the reader
    // still learns that every setting takes its default.
    EXPECT_TRUE(lines[0].ends_with("…" + suffix)) << lines[0];
    // What the parser quotes of the file never acts on a terminal.
    for (std::string raw : {std::string("{\"folder\": \x7f}"), std::string("{\"a\": \xc2\x9b}")}) {
        // Both bytes stand bare where a value should begin, so the parser quotes them in its own
        // error text. The second is U+009B, which UTF-8 writes as C2 9B, so it has to be searched
        // for as a pair.
        auto quoted = problemLines(raw);
        ASSERT_EQ(quoted.size(), 1u);
        EXPECT_EQ(quoted[0].find('\x7f'), std::string::npos) << quoted[0];
        EXPECT_EQ(quoted[0].find("\xc2\x9b"), std::string::npos) << quoted[0];
    }
    // Only a text of no bytes at all passes as empty. The blank and line feed in the table above
    // are a parse error.
    EXPECT_TRUE(problemLines("").empty()) << "an empty file is no fault";
}

// A value of the wrong type takes its own default; every other value of the
// file still applies.
TEST_F(ParseSettings, AWrongTypeFallsBackAloneAndIsNamed) {
    // Hides the Case of the enclosing namespace within this test, adding the lines expected from
    // problemLines in their order.
    struct Case {
        std::string input;
        std::function<void(Settings&)> change;
        std::vector<std::string> lines;
    };
    const std::string folder = R"("folder": "/shots", )";
    // Most rows differ from the defaults by the folder alone, which shows that the good value
    // beside the bad one was applied.
    auto shots = [](Settings& s) { s.folder = "/shots"; };
    const Case cases[] = {
        {"{" + folder + R"("banner": "no", "readText": false})",
         [](Settings& s) {
             // Nothing is set for the banner: a refused flag stays absent in the record, and the
             // "using true" of the message is what absent means for it.
             s.folder = "/shots";
             s.readText = false;
         },
         {R"(P: banner: "no": not true or false; using true)"}},
        {R"({"banner": "no", "folder": "/shots"})",
         shots,
         {R"(P: banner: "no": not true or false; using true)"}},
        {"{" + folder + R"("sound": 5})",
         shots,
         {"P: sound: 5: not true, false or the name of a sound; using true"}},
        {"{" + folder + R"("sound": [1, [2]], "Sound": {"a": 1}})",
         shots,
         {"P: sound: […]: not true, false or the name of a sound; using true",
          "P: Sound: {…}: not true, false or the name of a sound; using true"}},
        {R"({"folder": 5.5})",
         nullptr,
         {R"(P: folder: 5.5: not a string; using "/home/u/.peekaroos")"}},
        {"{" + folder + R"("prefix": true})",
         shots,
         {R"(P: prefix: true: not a string; using "peekaroo: ")"}},
        {"{" + folder + R"("readText": "yes"})",
         shots,
         {R"(P: readText: "yes": not true or false; using true)"}},
        {"{" + folder + R"("clipboardImage": "png", "clipboardimage": false})",
         [](Settings& s) {
             // The second spelling folds to the same key and comes later, so its false applies.
             // The message about the first spelling therefore ends in "using false" and not in the
             // default.
             s.folder = "/shots";
             s.clipboardImage = false;
         },
         {R"(P: clipboardImage: "png": not true or false; using false)"}},
        {"{" + folder + R"("KeepFor": 5, "hotkey": false})",
         shots,
         {R"(P: KeepFor: 5: not a string; using "1d")",
          R"(P: hotkey: false: not a string; using "ctrl+shift+1")"}},
        // The line names what is used in the end.
        {R"({"banner": "no", "banner": false})",
         [](Settings& s) { s.banner = false; },
         {R"(P: banner: "no": not true or false; using false)"}},
        {R"({"folder": "/a", "folder": 5})",
         nullptr,
         {R"(P: folder: 5: not a string; using "/home/u/.peekaroos")"}},
    };
    // The lines quote the key as the file spells it, Sound or KeepFor, and shorten an array or
    // object to […] or {…}. In the last row a number after "/a" brings back the default folder,
    // whereas a null there would leave "/a" in force, as KeysAndNulls shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Settings expected = builtInDefaults();
        if (c.change) c.change(expected);
        EXPECT_EQ(describe(peekaroo::parseSettings(c.input)), describe(expected));
        EXPECT_EQ(problemLines(c.input), c.lines);
    }
}

// A value that normalising replaces is named with the reason and what is
// used instead; a value that means the default is not.
TEST_F(ParseSettings, AReplacedValueIsNamed) {
    // The record itself is not compared here; ValuesNormalised covers what such values turn into.
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    // These checks see the value left at the end, unlike those for a wrong type. "soon" followed
    // by "2h" gives no line, since "2h" replaced it, but "soon" followed by null does, since null
    // leaves "soon" standing. A value is quoted as written, so " Beep " keeps its blanks, while
    // null and an empty folder just mean the default.
    const Case cases[] = {
        {R"({"keepFor": "soon"})", {R"(P: keepFor: "soon": unknown unit in soon; using "1d")"}},
        {R"({"keepFor": "0m"})", {R"(P: keepFor: "0m": not a number: 0m; using "1d")"}},
        {R"({"keepFor": ""})", {R"(P: keepFor: "": empty; using "1d")"}},
        {R"({"hotkey": "shift+a"})",
         {R"(P: hotkey: "shift+a": needs ctrl, alt or win: shift+a; using "ctrl+shift+1")"}},
        {R"({"markupHotkey": "super+m"})",
         {R"(P: markupHotkey: "super+m": unknown modifier: super; using "ctrl+shift+2")"}},
        {R"({"sound": " Beep "})",
         {R"(P: sound: " Beep ": names no sound of Peekaroo's (feed, menu, navigation, speech, )"
          R"(tink) nor off; using true)"}},
        {R"({"folder": "", "folder": null, "prefix": null, "hotkey": null, "banner": null})", {}},
        {R"({"keepFor": "soon", "keepFor": null})",
         {R"(P: keepFor: "soon": unknown unit in soon; using "1d")"}},
        {R"({"keepFor": "soon", "keepFor": "2h"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(problemLines(c.input), c.lines);
    }
}

// Pasted into a terminal without bracketed paste, a line feed or carriage
// return in the clipboard text runs the line, and escape starts a control
// sequence: such a prefix or folder is refused.
TEST_F(ParseSettings, ControlCharactersNeverReachTheClipboardText) {
    // The quotes belong to json, so that it can be pasted into the input and also be found
    // unchanged in the message, which shows controls in the same escaped form.
    struct Case {
        std::string json;  // the value as JSON writes it
        std::string codePoint;
    };
    // The rows take controls from both blocks: those below U+0020, and DEL with those from U+0080
    // on, such as U+009B. Tab is refused as well, though it is common in text.
    const Case refused[] = {
        {R"("a\u0000b")", "U+0000"},   {R"("run\r")", "U+000D"},    {R"("ls\n")", "U+000A"},
        {R"("\u001b[31m")", "U+001B"}, {R"("\u0007")", "U+0007"},   {R"("x\u007f")", "U+007F"},
        {R"("a\tb")", "U+0009"},       {R"("\u009b2J")", "U+009B"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.json);
        const std::string tail = ", which a terminal acts on when it is pasted; using ";
        // One bad value serves two settings, so a check applied to the prefix alone would let the
        // folder through.
        std::string input = R"({"prefix": )" + c.json + R"(, "folder": )" + c.json + "}";
        Settings s = peekaroo::parseSettings(input);
        EXPECT_EQ(s.prefix, "peekaroo: ");
        EXPECT_EQ(s.folder, "/home/u/.peekaroos");
        // The input writes the prefix first, yet the folder is reported first: these lines do not
        // follow the order of the document.
        EXPECT_EQ(
            problemLines(input),
            (std::vector<std::string>{"P: folder: " + c.json + ": holds the control character " +
                                          c.codePoint + tail + "\"/home/u/.peekaroos\"",
                                      "P: prefix: " + c.json + ": holds the control character " +
                                          c.codePoint + tail + "\"peekaroo: \""}));
    }
    // A form's message quotes the value it refused: its controls are shown
    // escaped there too, never as they are.
    for (const char* keepFor : {R"("\u0080x")", R"("1\u001bd")"}) {
        SCOPED_TRACE(keepFor);
        std::string input = std::string(R"({"keepFor": )") + keepFor + "}";
        // U+0080 is the byte pair C2 80 in UTF-8 and escape is the single byte 1B; neither may
        // appear raw anywhere in the line, be it in the quoted value or in the reason after it.
        for (const std::string& line : problemLines(input)) {
            EXPECT_EQ(line.find("\xC2\x80"), std::string::npos) << line;
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        }
        EXPECT_EQ(peekaroo::parseSettings(input).keepFor, "1d");
    }
    // None of these may be mistaken for a control. U+00A0 lies just past the block that ends at
    // U+009F, and the arrow and the umlauts contain bytes above 7F. The empty text is a real
    // choice, a prefix of nothing, and must not turn into the default.
    for (std::string kept : {"→ ", "  see ", "Grüße: ", "\u00a0nbsp ", ""}) {
        SCOPED_TRACE(kept);
        // A single pair in the braces makes an object, here {"prefix": ...}, and dump() does the
        // quoting.
        std::string input = nlohmann::json{{"prefix", kept}}.dump();
        EXPECT_EQ(peekaroo::parseSettings(input).prefix, kept);
        EXPECT_TRUE(problemLines(input).empty());
    }
    // A long value is named by its start.
    std::string input = R"({"prefix": ")" + std::string(100, 'a') + R"(\n"})";
    // The line feed is character 101 of the value and the quotation stops after 60, so the control
    // itself is out of view and only its code point tells the reader what is wrong.
    EXPECT_EQ(problemLines(input),
              std::vector<std::string>{"P: prefix: \"" + std::string(60, 'a') +
                                       "…\": holds the control character U+000A, which a "
                                       "terminal acts on when it is pasted; using \"peekaroo: \""});
}

// Which key a name stands for, which of several wins, and what null does. Names match without
// regard to case, and the last one in the document wins whatever its spelling, so an exact match
// has no precedence. Null leaves an earlier folder in force but wipes an earlier flag: banner
// false and then null ends up absent.
TEST_F(ParseSettings, KeysAndNulls) {
    expectCases({
        {"unknown keys of any type",
         R"({"_help": {"a": [1, {"b": null}]}, "x": 5, "folder": "/a"})",
         [](Settings& s) { s.folder = "/a"; }},
        {"trailing white space", "{\"folder\": \"/a\"}\n\n", [](Settings& s) { s.folder = "/a"; }},
        {"key in other case", R"({"KeepFor": "2h", "FOLDER": "/f", "PasteINTO": "x"})",
         [](Settings& s) {
             s.keepFor = "2h";
             s.folder = "/f";
             s.pasteInto = "x";
         }},
        {"folded key later wins", R"({"folder": "/a", "Folder": "/b"})",
         [](Settings& s) { s.folder = "/b"; }},
        {"exact key later wins", R"({"Folder": "/b", "folder": "/a"})",
         [](Settings& s) { s.folder = "/a"; }},
        {"repeated key in document order", R"({"folder": "/a", "FOLDER": "/b", "folder": "/c"})",
         [](Settings& s) { s.folder = "/c"; }},
        {"long s and Kelvin sign fold", "{\"\u017fOUND\": \"off\", \"\u212aeepFor\": \"2h\"}",
         [](Settings& s) {
             // The long s, U+017F, folds to s and the Kelvin sign, U+212A, folds to k. The match
             // therefore goes beyond ASCII, and both odd spellings name ordinary settings.
             s.sound.value = "off";
             s.keepFor = "2h";
         }},
        {"null text keeps earlier value", R"({"folder": "/a", "folder": null})",
         [](Settings& s) { s.folder = "/a"; }},
        {"null text alone", R"({"folder": null, "hotkey": null})", nullptr},
        {"null flag is absent",
         R"({"banner": false, "banner": null, "readText": null, "clipboardImage": null})", nullptr},
        {"flags", R"({"banner": false, "readText": false, "ClipboardImage": false})",
         [](Settings& s) {
             // An explicit false has to be stored as present, since an absent flag reads as true.
             s.banner = false;
             s.readText = false;
             s.clipboardImage = false;
         }},
    });
}

// Some values are only checked and others are rewritten. A valid keepFor or hotkey stays as typed,
// as in " 10M ", so whoever uses it has to cope with blanks and capitals. Sound and pasteInto lose
// their outer blanks, and their known words become lower case, but a program name keeps its
// capitals: " Code.exe " gives "Code.exe".
TEST_F(ParseSettings, ValuesNormalised) {
    // A tilde followed by a mixed run of slashes and backslashes becomes the home folder and one
    // slash, and a slash at the end goes: ~/\/x/y/ gives /home/u/x/y. 9223372037 seconds make
    // 9223372037000000000 nanoseconds, just over the 9223372036854775807 that 64 signed bits hold.
    // Null differs by key: for sound it means off, and for the prefix it brings back the default
    // even after a value.
    expectCases({
        {"prefix empty", R"({"prefix": ""})", [](Settings& s) { s.prefix = ""; }},
        {"prefix spaces kept", R"({"prefix": "  see "})", [](Settings& s) { s.prefix = "  see "; }},
        {"prefix null", R"({"prefix": null})", nullptr},
        {"prefix null after value", R"({"prefix": "x", "prefix": null})", nullptr},
        {"tilde alone", R"({"folder": "~"})", [](Settings& s) { s.folder = "/home/u"; }},
        {"tilde slash", R"({"folder": "~/x"})", [](Settings& s) { s.folder = "/home/u/x"; }},
        {"tilde backslash", R"({"folder": "~\\x"})", [](Settings& s) { s.folder = "/home/u/x"; }},
        {"tilde mixed", R"({"folder": "~/\\/x/y/"})",
         [](Settings& s) { s.folder = "/home/u/x/y"; }},
        {"relative folder kept", R"({"folder": "shots/../x"})",
         [](Settings& s) { s.folder = "shots/../x"; }},
        {"KeepFor as written", R"({"KeepFor": " 10M "})", [](Settings& s) { s.keepFor = " 10M "; }},
        {"keepFor forever", R"({"keepFor": "FOREVER"})",
         [](Settings& s) { s.keepFor = "FOREVER"; }},
        {"keepFor zero", R"({"keepFor": "0m"})", nullptr},
        {"keepFor word", R"({"keepFor": "soon"})", nullptr},
        {"keepFor too long", R"({"keepFor": "9223372037s"})", nullptr},
        {"hotkey valid kept", R"({"hotkey": "Ctrl + Alt + S"})",
         [](Settings& s) { s.hotkey = "Ctrl + Alt + S"; }},
        {"hotkey shift only", R"({"hotkey": "shift+a"})", nullptr},
        {"hotkey empty", R"({"hotkey": ""})", nullptr},
        {"markup invalid", R"({"markupHotkey": "shift+b"})", nullptr},
        {"markup valid", R"({"markupHotkey": "win+m"})", [](Settings& s) { s.markup = "win+m"; }},
        {"sound true", R"({"sound": true})", nullptr},
        {"sound false", R"({"sound": false})", [](Settings& s) { s.sound.value = "off"; }},
        {"sound null", R"({"sound": null})", [](Settings& s) { s.sound.value = "off"; }},
        {"sound OFF", R"({"sound": " OFF "})", [](Settings& s) { s.sound.value = "off"; }},
        {"sound named", R"({"sound": " Tink "})", [](Settings& s) { s.sound.value = "tink"; }},
        {"sound unknown", R"({"sound": "beep"})", nullptr},
        {"paste previous", R"({"pasteInto": " Previous "})",
         [](Settings& s) { s.pasteInto = "previous"; }},
        {"paste off", R"({"pasteInto": "OFF"})", [](Settings& s) { s.pasteInto = "off"; }},
        {"paste blank", R"({"pasteInto": "  "})", nullptr},
        {"paste program", R"({"pasteInto": " Code.exe "})",
         [](Settings& s) { s.pasteInto = "Code.exe"; }},
    });
}

// Checks the answers callers act on instead of the stored fields, above all what absent and
// refused values come to. No environment is fixed, because none of these answers depends on a
// path.
TEST(SettingsRecord, Operations) {
    struct Case {
        std::string input;
        bool banner, sound, paste, readText, clipboardImage;
        std::string soundName;
    };
    // The first row gives the answers for an empty text: everything on except pasting, which has
    // to be asked for. A sound that is off has an empty name, and an unknown one such as "beep"
    // still plays, as "tink".
    const Case cases[] = {
        {"", true, true, false, true, true, "tink"},
        {R"({"banner": false, "sound": false, "readText": false, "clipboardImage": false})", false,
         false, false, false, false, ""},
        {R"({"banner": true, "sound": "speech", "pasteInto": "previous", "readText": true})", true,
         true, true, true, true, "speech"},
        {R"({"sound": "beep", "pasteInto": "Code.exe", "clipboardImage": true})", true, true, true,
         true, true, "tink"},
        {R"({"pasteInto": " off "})", true, true, false, true, true, "tink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Settings s = peekaroo::parseSettings(c.input);
        EXPECT_EQ(s.bannerOn(), c.banner);
        EXPECT_EQ(s.soundOn(), c.sound);
        EXPECT_EQ(s.pasteOn(), c.paste);
        EXPECT_EQ(s.readTextOn(), c.readText);
        EXPECT_EQ(s.clipboardImageOn(), c.clipboardImage);
        EXPECT_EQ(s.soundName(), c.soundName);
    }
}

// The home folder the password database names for the user running the tests.
std::string databaseHome() {
    // The entry is null for a user the database does not know. It also lives in storage that a
    // later getpwuid may overwrite, so the folder is returned as a string of its own.
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(SettingsPaths, FromEnvironment) {
    // Without HOME the password database's home folder takes its place, so
    // that no path becomes relative to the working folder.
    const std::string db = databaseHome();
    // An empty folder here would turn the expectations below into paths straight under the root,
    // such as /.peekaroos.
    ASSERT_FALSE(db.empty());
    struct Case {
        // Unset and set to nothing are different states of a variable, so nullopt stands for the
        // first and "" for the second. The code has to treat them alike.
        std::optional<std::string> home, xdg;
        std::string path, folder;
    };
    // XDG_CONFIG_HOME moves the settings file but never the shots, which stay under the home
    // folder. It counts only as an absolute path: empty or "rel/conf" leads back to .config. The
    // slash at the end of "/h/" must not be doubled in the result.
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
        // Lives for one turn of the loop, so no row inherits the variables of the row before it.
        ScopedEnv env{{"HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg}};
        EXPECT_EQ(peekaroo::settingsPath(), c.path);
        EXPECT_EQ(peekaroo::defaultFolder(), c.folder);
        // Both "/h" and "/h/" have to expand the tilde to /h/x, hence the fixed "/h". An empty
        // HOME counts as none, so the database's folder is expected then.
        EXPECT_EQ(peekaroo::parseSettings(R"({"folder": "~/x"})").folder,
                  (c.home && !c.home->empty() ? "/h" : db) + "/x");
    }
}

TEST(SettingsPaths, WithoutAnyHomeFolderNothingLandsInTheWorkingFolder) {
    ScopedEnv env{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
    // Counts upwards from here until the database has no entry, because a fixed number could
    // belong to somebody on the machine running the tests.
    uid_t stranger = 40000;
    while (::getpwuid(stranger)) ++stranger;
    // Real and effective user for a moment: one the password database does
    // not know. The saved user keeps the way back (the tests run as root).
    ASSERT_EQ(::setresuid(stranger, stranger, 0), 0) << "needs root";
    // Results are only collected while the user is changed. A failing ASSERT returns from the test
    // at once, and before the way back it would leave the rest of the process running as the
    // stranger.
    auto home = peekaroo::homeFolder();
    std::string path = peekaroo::settingsPath();
    std::string folder = peekaroo::defaultFolder();
    Settings loaded = peekaroo::loadSettings();
    Settings tilde = peekaroo::parseSettings(R"({"folder": "~/x"})");
    ASSERT_EQ(::setresuid(0, 0, 0), 0);

    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message,
              "there is no home folder: HOME is not set and the password database names none "
              "for this user");
    // Empty means that there is no path. A piece such as ".config/Peekaroo/settings.json" would be
    // taken relative to the working folder, and the tilde must not shrink to "/x" or "x" either.
    EXPECT_EQ(path, "");
    EXPECT_EQ(folder, "");
    EXPECT_EQ(loaded.folder, "");
    EXPECT_EQ(tilde.folder, "");
}

// What the settings teller heard, one entry per telling.
std::vector<std::vector<std::string>> heard;

// The span only borrows its lines, so they are copied into strings that outlive the call. One call
// makes one entry, which lets the tests count tellings apart from lines.
void hear(std::span<const std::string> lines) {
    heard.emplace_back(lines.begin(), lines.end());
}

// Gives each test a home of its own and a record of what was told. The members depend on one
// another in the order of declaration: dir, then home inside it, then the environment and the path
// built from home.
class SettingsFile : public ::testing::Test {
protected:
    SettingsFile() {
        // The record is global and outlives a test, so whatever the previous one heard has to go
        // first.
        heard.clear();
        peekaroo::setSettingsTeller(&hear);
    }
    // Runs before the members are destroyed, so the teller is gone before the environment and the
    // folder are.
    ~SettingsFile() override { peekaroo::setSettingsTeller(nullptr); }

    TempDir dir;
    // Only a name so far. Tests that need the folder make it themselves, and
    // FirstStartWritesDefaultFile relies on its absence.
    std::string home = dir / "home";
    ScopedEnv env{{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}};
    std::string path = home + "/.config/Peekaroo/settings.json";

    // Can be called repeatedly in one test: from the second call on the mkdirs fail because the
    // folders are there, which is why their results are ignored. Mode 0644 differs on purpose from
    // the 0600 of a file the program writes, so a test can tell whose file it sees.
    void place(const std::string& content) {
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/.config").c_str(), 0700);
        ::mkdir((home + "/.config/Peekaroo").c_str(), 0700);
        testing_support::writeFile(path, content, 0644);
    }
};

TEST_F(SettingsFile, FirstStartWritesDefaultFile) {
    // With no mask at all, only the modes asked for can show.
    mode_t oldMask = ::umask(0);
    // Home itself does not exist yet, so this one call has to make three folders and the file. The
    // old mask is put back before any check can end the test.
    auto written = peekaroo::ensureSettingsFile();
    ::umask(oldMask);

    EXPECT_EQ(written.value_or("<failed>"), path);
    std::string bytes = testing_support::readFile(path);
    EXPECT_EQ(bytes, peekaroo::defaultSettingsFile());
    EXPECT_TRUE(bytes.starts_with("{\n  \"_help\": [\n    \"Peekaroo settings for Linux. "));
    // Readable in an editor: one string of the help per line, none long.
    std::istringstream lines(bytes);
    // The limit counts bytes, so a character outside ASCII takes up more than one of the 100.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
    // The help names every key and says nothing of another system's tray,
    // OCR or programs, nor of limits this program no longer has.
    std::string help;
    const nlohmann::json file = nlohmann::json::parse(bytes);
    // Joined with blanks, so that a phrase broken over two lines of the help, such as "sway and
    // Hyprland", is still found.
    for (const auto& line : file["_help"]) help += line.get<std::string>() + " ";
    for (std::string_view key : {"folder:", "keepFor:", "prefix:", "hotkey:", "markupHotkey:",
                                 "sound:", "banner:", "pasteInto:", "readText:", "clipboardImage:",
                                 "~/.peekaroos",
                                 "restart", "peekaroo --markup", "sway and Hyprland", "64 KiB"})
        EXPECT_NE(help.find(key), std::string::npos) << key;
    for (std::string_view foreign :
         {"tray", "Windows", ".exe", "\\", "X11 only", "types everywhere"})
        EXPECT_EQ(help.find(foreign), std::string::npos) << foreign;
    EXPECT_TRUE(bytes.ends_with("  \"readText\": true\n}\n"));

    // The folders are for the owner alone, 0700, and the file is 0600. Under a mask of 077 wider
    // modes would look just the same.
    EXPECT_EQ(testing_support::fileMode(home), 0700u);
    EXPECT_EQ(testing_support::fileMode(home + "/.config"), 0700u);
    EXPECT_EQ(testing_support::fileMode(home + "/.config/Peekaroo"), 0700u);
    EXPECT_EQ(testing_support::fileMode(path), 0600u);

    Settings loaded = peekaroo::loadSettings();
    EXPECT_EQ(describe(loaded), describe(peekaroo::parseSettings(bytes)));
    EXPECT_EQ(loaded.folder, home + "/.peekaroos");
    // The message is evaluated only when the check fails, and heard has an entry then, so front()
    // is never called on an empty list.
    EXPECT_TRUE(heard.empty()) << heard.front().front();
}

// Files written before the help became a list hold it as one string.
TEST_F(SettingsFile, AnOlderFileWithTheHelpAsOneStringReadsAsWritten) {
    place(R"({
  "_help": "Peekaroo settings for Linux. Edit this file by hand; one long line.",
  "folder": "/mine",
  "keepFor": "2h",
  "banner": false
})");
    Settings s = peekaroo::loadSettings();
    EXPECT_EQ(s.folder, "/mine");
    EXPECT_EQ(s.keepFor, "2h");
    // An absent banner does not compare equal to false, so this also shows that the flag was read
    // from the file.
    EXPECT_EQ(s.banner, false);
    EXPECT_TRUE(heard.empty());
}

TEST_F(SettingsFile, ADefaultFileThatCannotBeWrittenIsToldAndTheDefaultsApply) {
    ::mkdir(home.c_str(), 0700);
    // A plain file where .config belongs makes the folder impossible even for root, whom
    // permission bits would not stop.
    testing_support::writeFile(home + "/.config", "a file where the folder goes");
    auto written = peekaroo::ensureSettingsFile();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              "could not write the default settings file, so the defaults apply: mkdir " + home +
                  "/.config: Not a directory");
    // Loading finds no settings file either and quietly gives the defaults, because the caller of
    // ensureSettingsFile already holds the message.
    EXPECT_EQ(peekaroo::loadSettings().folder, home + "/.peekaroos");
    EXPECT_TRUE(heard.empty()) << "said once, by the writer";
}

TEST_F(SettingsFile, ExistingFileNeverRewritten) {
    // A file with a fault and an empty one count as existing just as a good one does: whatever the
    // user has there stays, byte for byte.
    for (std::string content : {std::string(R"({"folder": "/mine", "keepFor": "2h"})"),
                                std::string(R"({"banner": "no"})"), std::string()}) {
        SCOPED_TRACE(content);
        place(content);
        EXPECT_EQ(peekaroo::ensureSettingsFile().value_or("<failed>"), path);
        EXPECT_EQ(testing_support::readFile(path), content);
        // Mode 0644 comes from place(). Replacing the file, even with the same content, would show
        // here as 0600.
        EXPECT_EQ(testing_support::fileMode(path), 0644u);
    }
    place(R"({"folder": "/mine", "keepFor": "2h"})");
    Settings s = peekaroo::loadSettings();
    EXPECT_EQ(s.folder, "/mine");
    EXPECT_EQ(s.keepFor, "2h");
}

// Read several times a shot, a file with a fault is told of once, and again
// only when it has changed.
TEST_F(SettingsFile, AProblemIsToldOncePerChangeOfTheFile) {
    const std::string banner = path + R"(: banner: "no": not true or false; using true)";
    place(R"({"banner": "no", "folder": "/mine"})");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peekaroo::loadSettings().folder, "/mine");
    EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{banner}}));

    // A changed file is reported in full, so the banner line is told again along with the new one.
    place(R"({"banner": "no", "folder": "/mine", "keepFor": "soon"})");
    peekaroo::loadSettings();
    peekaroo::loadSettings();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1],
              (std::vector<std::string>{
                  banner, path + R"(: keepFor: "soon": unknown unit in soon; using "1d")"}));

    // A file without faults tells nothing but does end the silence. The next content equals the
    // very first, and it is reported again because a good file came between.
    place(R"({"folder": "/mine"})");
    peekaroo::loadSettings();
    EXPECT_EQ(heard.size(), 2u) << "nothing wrong, nothing told";
    place(R"({"banner": "no", "folder": "/mine"})");
    peekaroo::loadSettings();
    EXPECT_EQ(heard.size(), 3u) << "broken again";
}

// Every user of a setting reads the file, several times a shot: a huge one
// once stalled the resident program for minutes.
TEST_F(SettingsFile, AFileOverTheLimitIsNotReadAndIsTold) {
    const std::string head = R"({"folder": "/mine", "_help": ")";
    const std::string tail = "\"}";
    std::string atLimit =
        head + std::string(peekaroo::settingsFileLimit - head.size() - tail.size(), 'a') + tail;
    // The limit is inclusive: a file of exactly 65536 bytes is still read, as the folder taken
    // from it shows.
    ASSERT_EQ(atLimit.size(), 64u * 1024);
    place(atLimit);
    EXPECT_EQ(peekaroo::loadSettings().folder, "/mine");
    EXPECT_TRUE(heard.empty());

    // 100 << 20 makes 104857600 filler bytes. The file is written before the clock starts, so only
    // the loading counts towards the 50 ms.
    place(head + std::string(100 << 20, 'a') + tail);
    auto start = std::chrono::steady_clock::now();
    Settings s = peekaroo::loadSettings();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.folder, home + "/.peekaroos");
    EXPECT_LT(took, std::chrono::milliseconds(50));
    EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{
                         {path + ": is larger than 64 KiB, so it is not read; every setting "
                                 "takes its default"}}));
}

TEST_F(SettingsFile, UnreadablePathGivesDefaults) {
    // Parsed under the fixture's HOME, so its folder matches what loadSettings falls back to.
    Settings defaults = peekaroo::parseSettings("");
    EXPECT_EQ(describe(peekaroo::loadSettings()), describe(defaults)) << "no file";
    EXPECT_TRUE(heard.empty()) << "a missing file is no fault";

    // A folder in the file's place is left alone.
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    // Built by hand because place() would put a regular file at the path, where this test needs
    // other kinds of entry.
    std::string config = home + "/.config/Peekaroo";
    ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // An entry of any kind at the path counts as present, so the path comes back as a success and
    // nothing is written.
    EXPECT_EQ(peekaroo::ensureSettingsFile().value_or("<failed>"), path);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(describe(peekaroo::loadSettings()), describe(defaults)) << "folder";

    // A FIFO must not block the reader.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // Opening a FIFO for reading normally waits until somebody opens it for writing. Nobody does
    // here, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(describe(peekaroo::loadSettings()), describe(defaults)) << "fifo";
    const std::string rest = "; every setting takes its default";
    // Two entries for three loads: the folder and the FIFO are each told with a reason of their
    // own, the missing file not at all.
    EXPECT_EQ(heard,
              (std::vector<std::vector<std::string>>{{path + ": is a folder, not a file" + rest},
                                                     {path + ": is not a regular file" + rest}}));
}

// Taken at its word, "conf" would put the file under whatever folder the tests run in. The default
// file must turn up below HOME instead.
TEST(SettingsFileRelative, RelativeConfigHomeIsIgnored) {
    TempDir dir;
    ScopedEnv env{{"HOME", dir.path()}, {"XDG_CONFIG_HOME", "conf"}};
    EXPECT_EQ(peekaroo::ensureSettingsFile().value_or("<failed>"),
              dir.path() + "/.config/Peekaroo/settings.json");
    EXPECT_EQ(testing_support::readFile(dir.path() + "/.config/Peekaroo/settings.json"),
              peekaroo::defaultSettingsFile());
}

}  // namespace
