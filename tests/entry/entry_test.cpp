// The command line and the single-instance locks, through the built program.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry/entry.hpp"
#include "support.hpp"

namespace {

using namespace testing_support;

// What the program prints for help, final line feed included, with the
// X11 shortcuts' labels.
std::string expectedHelp(const std::string& hotkey = "Ctrl + Shift + 1",
                         const std::string& markupHotkey = "Ctrl + Shift + 2") {
    // The two labels are spliced into one output line: with the defaults it reads "Ctrl + Shift +
    // 1 (a shot) and Ctrl + Shift + 2 (a marked-up shot)." The tests compare the whole text, so a
    // changed space or line break in the program's help must be made here too.
    return "Peekaroo: point at part of your screen so an AI agent can see what you mean.\n"
           "\n"
           "  peekaroo            X11: stay running and hold the shortcuts\n"
           "                      " +
           hotkey + " (a shot) and " + markupHotkey +
           " (a marked-up shot).\n"
           "                      Wayland: take one peekaroo now.\n"
           "  peekaroo --help     this text\n"
           "  peekaroo --version  the version\n"
           "  peekaroo --markup   Wayland: take a marked-up peekaroo (several spots, a note on "
           "each).\n"
           "  peekaroo mcp        serve AI agents over MCP on standard input and output.\n"
           "\n"
           "On Wayland bind \"peekaroo\" and \"peekaroo --markup\" to keys in your desktop's "
           "keyboard\n"
           "settings:\n"
           "  GNOME     Settings > Keyboard > View and Customize Shortcuts > Custom Shortcuts\n"
           "  KDE       System Settings > Shortcuts > Add Command\n"
           "  sway      bindsym Print exec peekaroo\n"
           "            bindsym Shift+Print exec peekaroo --markup\n"
           "  Hyprland  bind = , Print, exec, peekaroo\n"
           "            bind = SHIFT, Print, exec, peekaroo --markup\n"
           "\n"
           "Settings are a small file at ~/.config/Peekaroo/settings.json, written the first time "
           "it runs.\n";
}

// One run: `args` leaves out the program's own name, and `err` is the whole of standard error,
// final line feed included.
struct CommandLineCase {
    std::vector<std::string> args;
    int status;
    std::string err;
};

// googletest finds this by its name and argument type. The quotes keep an empty argument visible:
// the row holding "" prints as peekaroo ''.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << "peekaroo";
    for (const auto& arg : c.args) *os << " '" << arg << "'";
}

// Cases are named by their place in the table; PrintTo shows them on failure.
std::string byIndex(const testing::TestParamInfo<CommandLineCase>& info) {
    // googletest allows letters, digits and underscores in a case name and wants names unique, so
    // arguments such as "--help" or "" could not serve.
    return "case" + std::to_string(info.index);
}

// Each run has a home of its own, with no settings file in it.
class CommandLine : public testing::TestWithParam<CommandLineCase> {
protected:
    TempDir home;
    // XDG_CONFIG_HOME is cleared because a value inherited from whoever runs the tests would take
    // precedence over HOME/.config and lead to settings outside this folder.
    EnvChanges env() const { return {{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}}; }
};

// Help goes to standard output in every row. An unknown option differs by status 2 and by one line
// on standard error that names it.
TEST_P(CommandLine, PrintsHelpAndExits) {
    const auto& c = GetParam();
    std::vector<std::string> argv = {PEEKAROO_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = runProgram(argv, env());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, expectedHelp());
    EXPECT_EQ(result.err, c.err);
    // `home` starts out empty, so a .config folder in it could only come from this run.
    EXPECT_FALSE(exists(home / ".config")) << "asking for help wrote a settings file";
}

// The first argument decides: "--help --bogus x" ends with 0, while "--verbose --help" ends with 2
// and names --verbose. Matching is exact and minds case, so -help, HELP and --Version are unknown.
// An empty argument is unknown as well, and its message ends in a space before the line feed.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    testing::Values(
        CommandLineCase{{"-h"}, 0, ""}, CommandLineCase{{"help"}, 0, ""},
        CommandLineCase{{"--help"}, 0, ""}, CommandLineCase{{"--help", "--bogus", "x"}, 0, ""},
        CommandLineCase{{"-help"}, 2, "Peekaroo: I do not know the option -help\n"},
        CommandLineCase{{"HELP"}, 2, "Peekaroo: I do not know the option HELP\n"},
        CommandLineCase{
            {"--verbose", "--help"}, 2, "Peekaroo: I do not know the option --verbose\n"},
        CommandLineCase{{""}, 2, "Peekaroo: I do not know the option \n"},
        CommandLineCase{{"--bogus"}, 2, "Peekaroo: I do not know the option --bogus\n"},
        CommandLineCase{{"--help", "extra"}, 0, ""},
        CommandLineCase{{"--Version"}, 2, "Peekaroo: I do not know the option --Version\n"}),
    byIndex);

// A TEST_F on the parameterised fixture borrows just `home` and env(). GetParam() has no value
// here and must not be called.
TEST_F(CommandLine, VersionIsPrintedAlone) {
    // Again the first argument wins: --help after --version adds no help text, and mcp after -V
    // does not start serving.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"--version", "--help"}, {"-V", "mcp"}}) {
        std::vector<std::string> argv = {PEEKAROO_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = runProgram(argv, env());
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_EQ(result.out, "peekaroo 0.1.0\n") << args[0];
        EXPECT_EQ(result.err, "") << args[0];
    }
}

// The help names the shortcuts the settings file sets, both on request and
// after an unknown option; a value that is no shortcut shows its default
// and is told on standard error. The file is read, never rewritten.
TEST_F(CommandLine, HelpNamesTheShortcutsAsSet) {
    const std::string settings = home / ".config/Peekaroo/settings.json";
    std::filesystem::create_directories(home / ".config/Peekaroo");
    // Odd case and outer spaces are deliberate input: "alt+f9" must come out as the label "Alt +
    // F9", and " Win+Shift+M " as "Win + Shift + M".
    const std::string chosen = R"({"hotkey": "alt+f9", "markupHotkey": " Win+Shift+M "})";
    writeFile(settings, chosen);
    for (const char* option : {"--help", "--bogus"}) {
        auto result = runProgram({PEEKAROO_BINARY, option}, env());
        // The two options end with different statuses, 0 and 2, so the loop compares the text
        // alone.
        EXPECT_EQ(result.out, expectedHelp("Alt + F9", "Win + Shift + M")) << option;
    }
    EXPECT_EQ(readFile(settings), chosen);

    // The file sets one shortcut, wrongly, and leaves the other out. Both labels in the help are
    // then the defaults, the first because "shift+q" is refused, the second because nothing was
    // set.
    const std::string broken = R"({"hotkey": "shift+q"})";
    writeFile(settings, broken);
    auto result = runProgram({PEEKAROO_BINARY, "--help"}, env());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expectedHelp());
    // The message is pinned up to the refused value: file, key, value. The reason that follows may
    // be reworded without breaking this test.
    EXPECT_NE(result.err.find(settings + ": hotkey: \"shift+q\": "), std::string::npos)
        << result.err;
    EXPECT_EQ(readFile(settings), broken);
}

// The manual as man renders it for this build's prefix: every section in
// order, no roff warning, and what the command line offers.
TEST(Manual, RendersItsSections) {
    // With --warnings, roff's complaints reach standard error, which must stay empty below. The
    // fixed locale, width and pager keep the output the same on any machine; the checks further
    // down rely on the wording and on lines that end where expected.
    auto result = runProgram({"man", "--warnings", "-l", PEEKAROO_BUILD_DIR "/data/peekaroo.1"},
                             {{"LC_ALL", "C"}, {"MANWIDTH", "80"}, {"MANPAGER", "cat"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Each search starts at the heading found last, so a heading that comes too early is reported.
    // After a miss `at` stays put, and the remaining headings are still checked.
    std::size_t at = 0;
    for (const char* section : {"\nNAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nMODES\n",
                                "\nSTARTING AND STOPPING UNDER X11\n", "\nUNINSTALLING\n",
                                "\nBINDING THE KEY UNDER WAYLAND\n", "\nSETTINGS\n", "\nFILES\n",
                                "\nENVIRONMENT\n", "\nEXIT STATUS\n", "\nSEE ALSO\n"}) {
        auto found = result.out.find(section, at);
        EXPECT_NE(found, std::string::npos) << section << "missing or out of order";
        if (found != std::string::npos) at = found;
    }
    // Text from one heading up to another, the first heading included. If either is absent or they
    // stand in the wrong order the result is empty, so a later find() fails its expectation
    // instead of substr() throwing on a bad position.
    auto part = [&](const char* from, const char* to) {
        auto begin = result.out.find(from), end = result.out.find(to);
        return begin == std::string::npos || end == std::string::npos || end < begin
                   ? std::string()
                   : result.out.substr(begin, end - begin);
    };
    const std::string synopsis = part("\nSYNOPSIS\n", "\nDESCRIPTION\n");
    EXPECT_NE(synopsis.find("peekaroo --markup\n"), std::string::npos) << synopsis;
    EXPECT_NE(synopsis.find("peekaroo --version|-V\n"), std::string::npos) << synopsis;
    // Subsection headings are indented by three spaces, unlike the section headings, which start
    // at the left edge.
    EXPECT_NE(part("\n   Wayland\n", "\nSTARTING").find("peekaroo --markup"), std::string::npos);
    const std::string keys = part("\nBINDING THE KEY UNDER WAYLAND\n", "\nSETTINGS\n");
    EXPECT_NE(keys.find("bindsym Shift+Print exec peekaroo --markup"), std::string::npos) << keys;
    EXPECT_NE(keys.find("bind = SHIFT, Print, exec, peekaroo --markup"), std::string::npos) << keys;
    const std::string environment = part("\nENVIRONMENT\n", "\nEXIT STATUS\n");
    EXPECT_NE(environment.find("XCURSOR_THEME"), std::string::npos) << environment;
    EXPECT_NE(environment.find("XCURSOR_SIZE"), std::string::npos) << environment;
    std::string status = part("\nEXIT STATUS\n", "\nSEE ALSO\n");
    // Wrapping and justification may put line feeds or extra spaces anywhere in a sentence. With
    // all of them erased, "or --markup under X11" is found as "or--markupunderX11" wherever the
    // line broke.
    std::erase(status, '\n');
    std::erase(status, ' ');
    EXPECT_NE(status.find("2anunknownargument,or--markupunderX11"), std::string::npos) << status;
    EXPECT_NE(status.find("afterthehelptextortheversion"), std::string::npos) << status;
    EXPECT_NE(result.out.find("cp " PEEKAROO_INSTALL_DATADIR
                              "/peekaroo/peekaroo-autostart.desktop ~/.config/autostart/"),
              std::string::npos);
    EXPECT_NE(part("\nSETTINGS\n", "\nFILES\n").find("missing file is all defaults"),
              std::string::npos);
}

// std::nullopt stands for an unset variable and "" for one that is set but empty; the table tries
// both.
struct ModeCase {
    std::optional<std::string> waylandDisplay;
    std::optional<std::string> sessionType;
    bool wayland;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    // Quotes tell a set but empty value from an unset one and make the trailing space of "wayland
    // " visible in a failure.
    auto show = [os](const char* name, const std::optional<std::string>& value) {
        *os << name << (value ? "='" + *value + "' " : " unset ");
    };
    show("WAYLAND_DISPLAY", c.waylandDisplay);
    show("XDG_SESSION_TYPE", c.sessionType);
}

class Mode : public testing::TestWithParam<ModeCase> {};

TEST_P(Mode, FollowsTheEnvironment) {
    const auto& c = GetParam();
    // onWayland() is called in this process, so its own environment is changed for the test. Both
    // variables are named in every row, or the desktop the tests run on could decide the result.
    ScopedEnv env{{"WAYLAND_DISPLAY", c.waylandDisplay}, {"XDG_SESSION_TYPE", c.sessionType}};
    EXPECT_EQ(peekaroo::onWayland(), c.wayland);
}

// A non-empty WAYLAND_DISPLAY is enough, even beside a session type of x11. Otherwise the session
// type must be "wayland" in any case of letters, with nothing added: "WAYLAND" counts, "wayland "
// does not.
INSTANTIATE_TEST_SUITE_P(
    Environment, Mode,
    testing::Values(ModeCase{std::nullopt, std::nullopt, false}, ModeCase{"", "", false},
                    ModeCase{"wayland-0", std::nullopt, true}, ModeCase{"", "Wayland", true},
                    ModeCase{std::nullopt, "WAYLAND", true}, ModeCase{"wayland-1", "x11", true},
                    ModeCase{"", "x11", false}, ModeCase{"", "wayland ", false}),
    [](const testing::TestParamInfo<ModeCase>& info) {
        return "case" + std::to_string(info.index);
    });

// Holds a lock file with flock(1) in another process, as a running instance
// would. The lock lives on the descriptor the shell hands to sleep, so ending
// that one process releases it.
class HeldLock {
public:
    // The path is passed as $0 rather than pasted into the script, so no character in it needs
    // quoting. Appending creates the file if needed and never empties it. The sleep bounds the
    // hold: a test that needs the lock for more than 60 seconds would lose it.
    explicit HeldLock(const std::string& path)
        : holder_({"sh", "-c", "exec 9>>\"$0\" && flock 9 && exec sleep 60", path}) {
        // The shell starts side by side with the test, so the constructor waits until a probe is
        // turned away; flock -n ends with 1 when the lock is taken. Without the wait the program
        // under test could get the lock first. A probe that wins holds the lock for a moment,
        // which the shell's own blocking flock sits out.
        bool held = eventually([&] {
            auto probe = runProgram({"flock", "-n", path, "true"});
            return probe.status == 1;
        });
        // googletest's fatal assertions return from the function and cannot be used in a
        // constructor, so this records a failure and the test goes on.
        if (!held) ADD_FAILURE() << "flock never took " << path;
    }

private:
    Background holder_;
};

// The tests tell the outcomes apart by status: a run turned away by a held lock ends with 0, and
// one that got past it ends with 1, since it finds no display to work with.
class Locks : public testing::Test {
protected:
    TempDir runtime;
    // X11 mode with no display: a program that got past its lock says so.
    EnvChanges x11Env() const {
        // The same folder serves as lock folder and as home, so a test puts settings under
        // runtime/.config.
        return {{"WAYLAND_DISPLAY", std::nullopt},
                {"XDG_SESSION_TYPE", "x11"},
                {"XDG_RUNTIME_DIR", runtime.path()},
                {"DISPLAY", std::nullopt},
                {"HOME", runtime.path()},
                {"XDG_CONFIG_HOME", std::nullopt}};
    }
    // `env` with the one change of `name`: the program sees the first of
    // two values given for a name.
    static EnvChanges with(EnvChanges env, const std::string& name,
                           std::optional<std::string> value) {
        std::erase_if(env, [&](const auto& change) { return change.first == name; });
        env.push_back({name, std::move(value)});
        return env;
    }
    static bool ranX11(const ProcessResult& r) {
        // rfind() from position 0 asks whether the text starts with the prefix. The reason after
        // the colon is left open.
        return r.status == 1 &&
               r.err.rfind(
                   "Peekaroo needs an X display (DISPLAY is not set, or the server "
                   "refused): ",
                   0) == 0;
    }
};

TEST_F(Locks, SecondX11InstanceIsRefused) {
    HeldLock held(runtime / "peekaroo.lock");
    auto result = runProgram({PEEKAROO_BINARY}, x11Env());
    // Being turned away is no error: the status is 0, and on X11 one line says why.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "Peekaroo is already running.\n");
    EXPECT_EQ(result.out, "");
}

TEST_F(Locks, SecondWaylandRunEndsSilently) {
    HeldLock held(runtime / "peekaroo-shot.lock");
    auto env = x11Env();
    env.push_back({"WAYLAND_DISPLAY", "wayland-peekaroo-test"});
    auto result = runProgram({PEEKAROO_BINARY}, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
}

TEST_F(Locks, EachModeHasItsOwnLock) {
    HeldLock held(runtime / "peekaroo-shot.lock");
    // The held lock is the one a Wayland shot takes; the X11 run uses peekaroo.lock and is not
    // stopped by it.
    EXPECT_TRUE(ranX11(runProgram({PEEKAROO_BINARY}, x11Env())));
}

TEST_F(Locks, MissingLockFolderRunsWithoutLock) {
    EXPECT_TRUE(ranX11(
        runProgram({PEEKAROO_BINARY}, with(x11Env(), "XDG_RUNTIME_DIR", runtime / "missing"))));
}

TEST_F(Locks, FileLeftByEndedProcessDoesNotBlock) {
    { HeldLock held(runtime / "peekaroo.lock"); }
    // Without the file still in place the next line would prove nothing: it is the flock on the
    // file that blocks a start, not the file's existence.
    ASSERT_TRUE(exists(runtime / "peekaroo.lock"));
    EXPECT_TRUE(ranX11(runProgram({PEEKAROO_BINARY}, x11Env())));
}

TEST_F(Locks, SymbolicLinkIsNotFollowed) {
    // Pointed at a held lock, following the link would refuse the start;
    // pointed at a missing file, following it would create that file.
    HeldLock held(runtime / "held");
    std::filesystem::create_symlink(runtime / "held", runtime / "peekaroo.lock");
    std::filesystem::create_symlink(runtime / "planted", runtime / "peekaroo-shot.lock");
    EXPECT_TRUE(ranX11(runProgram({PEEKAROO_BINARY}, x11Env())));

    peekaroo::releaseLock();
    ScopedEnv env{{"XDG_RUNTIME_DIR", runtime.path()}};
    // True tells the caller to go on. The next check shows that the link's absent target was not
    // created on the way.
    EXPECT_TRUE(peekaroo::lockSingleInstance("peekaroo-shot.lock"));
    EXPECT_FALSE(exists(runtime / "planted"));
    peekaroo::releaseLock();
}

TEST_F(Locks, LockFolderFallsBackToTmpdirThenTmp) {
    TempDir tmp;
    // The user's id goes before the extension: for user 1000 the name becomes
    // peekaroo-test-fallback-1000.lock.
    const std::string own = "peekaroo-test-fallback-" + std::to_string(::geteuid()) + ".lock";
    {
        // An empty XDG_RUNTIME_DIR counts as unset, so the lock goes to TMPDIR.
        ScopedEnv env{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.path()}};
        ASSERT_TRUE(peekaroo::lockSingleInstance("peekaroo-test-fallback.lock"));
        EXPECT_EQ(fileMode(tmp / own), 0600u);
        EXPECT_FALSE(exists(tmp / "peekaroo-test-fallback.lock"));
        peekaroo::releaseLock();
    }
    ScopedEnv env{{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", std::nullopt}};
    ASSERT_TRUE(peekaroo::lockSingleInstance("peekaroo-test-fallback.lock"));
    // This is the machine's real /tmp, which no TempDir clears, so the test removes the file
    // itself at the end.
    EXPECT_TRUE(exists("/tmp/" + own));
    peekaroo::releaseLock();
    ::unlink(("/tmp/" + own).c_str());
}

// Without a runtime folder the locks lie where every user may make files:
// one user's lock there must neither keep another user out nor be one that
// another user can hold.
TEST_F(Locks, InASharedFolderEachUserHasTheirOwnLocks) {
    const std::string uid = std::to_string(::geteuid());
    // With no runtime folder and TMPDIR set to `runtime`, that folder plays the part of the shared
    // one, and lock names there carry the user's id.
    EnvChanges shared =
        with(with(x11Env(), "XDG_RUNTIME_DIR", std::nullopt), "TMPDIR", runtime.path());
    EnvChanges wayland = with(shared, "WAYLAND_DISPLAY", "wayland-peekaroo-test");
    {
        // Held by another user's Peekaroo under the names that carry no id.
        HeldLock x11(runtime / "peekaroo.lock");
        HeldLock shot(runtime / "peekaroo-shot.lock");
        EXPECT_TRUE(ranX11(runProgram({PEEKAROO_BINARY}, shared)));
        // No compositor answers to that name, so a shot that got past its lock fails with 1; a
        // held lock would have given 0.
        EXPECT_EQ(runProgram({PEEKAROO_BINARY}, wayland).status, 1);
    }
    {
        // Another user's file under this user's name, held: it is not ours
        // to lock, so the program runs without the lock.
        const std::string planted = runtime / ("peekaroo-" + uid + ".lock");
        writeFile(planted, "", 0666);
        ASSERT_EQ(::chown(planted.c_str(), ::geteuid() + 1, ::getegid()), 0)
            << "this test needs root to give a file to another user";
        HeldLock held(planted);
        EXPECT_TRUE(ranX11(runProgram({PEEKAROO_BINARY}, shared)));
        // The name has to be free again: the locks below need a file that belongs to this user,
        // since one owned by somebody else is not honoured.
        ASSERT_EQ(::unlink(planted.c_str()), 0);
    }
    // Now the held files are this user's own, and both modes are turned away, X11 with its line
    // and Wayland in silence.
    HeldLock x11(runtime / ("peekaroo-" + uid + ".lock"));
    HeldLock shot(runtime / ("peekaroo-shot-" + uid + ".lock"));
    auto refused = runProgram({PEEKAROO_BINARY}, shared);
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.err, "Peekaroo is already running.\n");
    auto silent = runProgram({PEEKAROO_BINARY}, wayland);
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.err, "");
}

// On X11 the resident program owns the marked-up shot (its markup
// shortcut): the option says so, with the shortcut the settings name, and
// takes no lock.
TEST_F(Locks, MarkupOnX11PointsAtTheMarkupShortcut) {
    // The row without settings comes first because the file written for the second stays in place.
    // The message gives the shortcut in the settings' spelling, "ctrl+shift+2", not as the help's
    // label "Ctrl + Shift + 2".
    for (const auto& [settingsJson, shortcut] :
         std::vector<std::pair<std::string, std::string>>{{"", "ctrl+shift+2"},
                                                          {R"({"markupHotkey": "alt+m"})", "alt+m"}}) {
        if (!settingsJson.empty()) {
            std::filesystem::create_directories(runtime / ".config/Peekaroo");
            writeFile(runtime / ".config/Peekaroo/settings.json", settingsJson);
        }
        auto result = runProgram({PEEKAROO_BINARY, "--markup"}, x11Env());
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Peekaroo: --markup is for Wayland; on X11 press the markup shortcut " +
                                  shortcut + " while peekaroo runs\n");
    }
    EXPECT_FALSE(exists(runtime / "peekaroo.lock"));
}

// A marked-up run is a Wayland shot like any other: one at a time.
TEST_F(Locks, MarkupOnWaylandTakesTheShotLock) {
    HeldLock held(runtime / "peekaroo-shot.lock");
    auto result = runProgram({PEEKAROO_BINARY, "--markup"},
                             {{"WAYLAND_DISPLAY", "wayland-peekaroo-test"},
                              {"XDG_RUNTIME_DIR", runtime.path()},
                              {"HOME", runtime.path()}});
    // Status 0 and silence are what a plain Wayland run gives when the shot lock is held, so
    // --markup must be using that same lock.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST_F(Locks, ReleaseLetsTheNextRunIn) {
    ScopedEnv env{{"XDG_RUNTIME_DIR", runtime.path()}};
    ASSERT_TRUE(peekaroo::lockSingleInstance("peekaroo-shot.lock"));
    // The lock is taken in this process and probed from another, as a second run would meet it: 1
    // means held, and 0 after the release means free.
    EXPECT_EQ(runProgram({"flock", "-n", runtime / "peekaroo-shot.lock", "true"}).status, 1);
    peekaroo::releaseLock();
    EXPECT_EQ(runProgram({"flock", "-n", runtime / "peekaroo-shot.lock", "true"}).status, 0);
    peekaroo::releaseLock();  // nothing held: a no-op
}

}  // namespace
