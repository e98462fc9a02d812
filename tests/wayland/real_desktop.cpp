/*
 * Brings up a desktop session through an external script, sends it keystrokes and judges the
 * program by the files and logs it leaves. The session lives in one temporary folder: the
 * constructor hands it to the script's "up", later calls pass the same folder, and the destructor
 * runs "down". Text and key names become evdev strokes through a table built from the layout name
 * that the script also receives, so the two sides have to agree. ProgramRun keeps a reference to
 * its desktop, which must therefore outlive it, and rereads the program's log at each question.
 */
#include "real_desktop.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "sway_desktop.hpp"

namespace desktop_testing {
namespace {

const std::string scriptPath = PEEKAROO_SOURCE_DIR "/scripts/real-desktop";
// The desktops' keyboard layout: one with letters beyond ASCII and dead keys.
const std::string keyboardLayout = "de";
constexpr int evdevOffset = 8;  // XKB key codes are evdev codes + 8
constexpr int leftShift = 42;

struct KeyOf {
    int code;  // evdev
    bool shift;
};

// Every keysym the layout's first two levels type, by the key and level
// that type it, and what it types.
struct Layout {
    std::map<xkb_keysym_t, KeyOf> keys;
    std::vector<std::pair<std::string, KeyOf>> texts;
};

// Built on first use and kept for the life of the process, so iterators into it stay valid across
// calls. If the keymap cannot be compiled the exception leaves the static unset, and the next call
// tries again.
const Layout& layout() {
    static const Layout made = [] {
        Layout result;
        // The flag keeps XKB_DEFAULT_* variables of the machine running the tests from changing
        // the table.
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        xkb_rule_names names{};
        names.rules = "evdev";
        names.layout = keyboardLayout.c_str();
        xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                     : nullptr;
        if (!keymap) throw std::runtime_error("no keymap for the layout " + keyboardLayout);
        // The first key of the main block that types a keysym, unshifted if
        // it can be.
        for (xkb_level_index_t level = 0; level < 2; ++level)
            for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap);
                 ++key) {
                const xkb_keysym_t* syms = nullptr;
                // A key with no symbol or with several at this level cannot be named by one keysym
                // and is passed over.
                if (xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms) != 1) continue;
                // For example XKB code 38 at level 1 becomes evdev code 30 with Shift.
                const KeyOf at{int(key) - evdevOffset, level == 1};
                // emplace keeps the first entry, so the unshifted level wins over the shifted one
                // and a lower key code over a higher one. The texts list does keep duplicates, but
                // type() takes the first match, with the same effect.
                result.keys.emplace(syms[0], at);
                char text[8];
                // The returned length counts the terminating NUL, so more than 1 means real text.
                // The cast matters because a UTF-8 lead byte such as 0xC3 is negative where char
                // is signed. Control characters are left out, so type() throws on a newline;
                // press({"Return"}) does that job.
                if (xkb_keysym_to_utf8(syms[0], text, sizeof text) > 1 && std::uint8_t(text[0]) >= 0x20 &&
                    text[0] != 0x7f)
                    result.texts.emplace_back(text, at);
            }
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        return result;
    }();
    return made;
}

// Shift is pressed and released around each key by itself and cannot leak into the next one. Key
// 30 with Shift gives "key 42 1", "key 30 1", "key 30 0", "key 42 0".
std::vector<std::string> strokes(const std::vector<KeyOf>& keys) {
    std::vector<std::string> commands;
    for (KeyOf k : keys) {
        if (k.shift) commands.push_back("key " + std::to_string(leftShift) + " 1");
        commands.push_back("key " + std::to_string(k.code) + " 1");
        commands.push_back("key " + std::to_string(k.code) + " 0");
        if (k.shift) commands.push_back("key " + std::to_string(leftShift) + " 0");
    }
    return commands;
}

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
// returned.
std::string folderName(const std::string& dir) {
    return dir.substr(dir.find_last_of('/') + 1);
}

}  // namespace

RealDesktop::RealDesktop(const std::string& kind, const std::vector<std::string>& layout)
    : kind_(kind) {
    std::vector<std::string> args = {"up", kind, dir_.path()};
    args.insert(args.end(), layout.begin(), layout.end());
    ProcessResult up = script(args);
    if (up.status != 0) {
        // The destructor does not run for an object whose constructor throws, so whatever part of
        // the desktop did start is taken down here.
        script({"down", dir_.path()});
        throw std::runtime_error("the " + kind + " desktop did not come up: " + up.err);
    }
    if (kind == "gnome") permission("yes");
}

RealDesktop::~RealDesktop() { script({"down", dir_.path()}); }

ProcessResult RealDesktop::script(std::vector<std::string> args) const {
    args.insert(args.begin(), scriptPath);
    return testing_support::runProgram(args, {{"REAL_DESKTOP_LAYOUT", keyboardLayout}});
}

// The order matters: ProgramRun::shots() takes HOME by its index, 2. The socket name comes from
// the folder's last part, so a folder /tmp/ab gives wayland-ab. A bus file without a line makes
// at(0) throw.
EnvChanges RealDesktop::env() const {
    return {{"XDG_RUNTIME_DIR", dir_ / "run"},
            {"WAYLAND_DISPLAY", "wayland-" + folderName(dir_.path())},
            {"HOME", dir_ / "home"},
            {"XDG_CONFIG_HOME", dir_ / "home/.config"},
            {"DBUS_SESSION_BUS_ADDRESS", sway_testing::lines(testing_support::readFile(dir_ / "bus")).at(0)},
            {"XDG_CURRENT_DESKTOP", kind_ == "gnome" ? "GNOME" : "KDE"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"DISPLAY", std::nullopt}};
}

void RealDesktop::input(const std::vector<std::string>& commands) const {
    std::vector<std::string> args = {"input", dir_.path()};
    args.insert(args.end(), commands.begin(), commands.end());
    ProcessResult r = script(args);
    if (r.status != 0) throw std::runtime_error("input failed: " + r.err);
}

// The whole text is turned into keys before anything is sent, so a character the layout lacks
// throws with nothing typed.
void RealDesktop::type(const std::string& text) const {
    std::vector<KeyOf> keys;
    for (std::size_t at = 0; at < text.size();) {
        auto found = std::ranges::find_if(layout().texts, [&](const auto& t) {
            return std::string_view(text).substr(at).starts_with(t.first);
        });
        if (found == layout().texts.end())
            throw std::runtime_error("the layout " + keyboardLayout + " has no key for " + text.substr(at));
        keys.push_back(found->second);
        // Advances by bytes, not characters: an "ä" moves on by 2.
        at += found->first.size();
    }
    input(strokes(keys));
}

void RealDesktop::press(const std::vector<std::string>& keysyms) const {
    std::vector<KeyOf> keys;
    for (const std::string& name : keysyms) {
        auto found = layout().keys.find(xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS));
        if (found == layout().keys.end())
            throw std::runtime_error("the layout " + keyboardLayout + " has no key " + name);
        keys.push_back(found->second);
    }
    input(strokes(keys));
}

// Each call writes to the same own.png, so a picture to be compared later must be kept in memory,
// not by its path.
peekaroo::Picture RealDesktop::shot() const {
    const std::string path = dir_ / "own.png";
    ProcessResult r = script({"shot", dir_.path(), path});
    if (r.status != 0) throw std::runtime_error("the desktop's own screenshot failed: " + r.err);
    auto picture = sway_testing::readPNG(path);
    if (!picture) throw std::runtime_error("the desktop's own screenshot is unreadable");
    return std::move(*picture);
}

void RealDesktop::permission(const std::string& answer) const {
    ProcessResult r = script({"permission", dir_.path(), answer});
    if (r.status != 0) throw std::runtime_error("no permission store: " + r.err);
}

ProcessResult RealDesktop::paste() const {
    return testing_support::runProgram({"wl-paste", "-n"}, env());
}

int RealDesktop::copy(const std::string& text) const {
    // wl-copy serves from a child of its own, which would hold a pipe open:
    // its output goes to files instead, and the first process ends once the
    // selection is set.
    TempDir logs;
    Background copier({"wl-copy", text}, env(), logs.path());
    // -1 stands for a wl-copy that has not ended within 20 seconds.
    return copier.wait(std::chrono::seconds(20)).value_or(-1);
}

std::vector<pid_t> RealDesktop::programs() const {
    std::vector<pid_t> found;
    // The runtime folder lies inside this desktop's own folder, so an exact match of this variable
    // tells its processes from those of other sessions.
    const std::string mark = "XDG_RUNTIME_DIR=" + dir_ / "run";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (testing_support::readFile(entry.path() / "comm") != "peekaroo\n") continue;
        std::string environ = testing_support::readFile(entry.path() / "environ");
        // /proc separates the variables with NUL; as newlines they can be split and compared
        // whole, so a longer path with the same beginning does not match.
        for (char& c : environ)
            if (c == '\0') c = '\n';
        for (const std::string& line : sway_testing::lines(environ))
            if (line == mark) found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

ProgramRun::ProgramRun(const RealDesktop& desktop, const std::vector<std::string>& args)
    : desktop_(desktop), standIns_{"notify-send", "paplay", "pw-play", "aplay"} {
    EnvChanges env = desktop.env();
    // Reading the text of every shot would only slow the tests that are not
    // about it, on desktops that need the machine's every cycle already.
    const std::string config = desktop.dir() + "/home/.config/Peekaroo";
    std::filesystem::create_directories(config);
    testing_support::writeFile(config + "/settings.json", R"({"readText": false})", 0600);
    // Makes libwayland print each request and event to standard error, which overlayShown() and
    // focusLost() search.
    env.emplace_back("WAYLAND_DEBUG", "client");
    env.emplace_back("PATH", standIns_.bin() + ":/usr/bin:/bin");
    std::vector<std::string> argv{PEEKAROO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Background>(argv, env, logs_.path());
}

ProgramRun::~ProgramRun() { process_.reset(); }

std::string ProgramRun::log() const { return testing_support::readFile(logs_ / "peekaroo.err"); }

bool ProgramRun::overlayShown(std::size_t surfaces, std::chrono::milliseconds limit) {
    // A surface given a buffer and committed: the overlay's first picture.
    static const std::regex attach(R"(-> wl_surface@(\d+)\.attach\(wl_buffer@\d+)");
    return testing_support::eventually(
        [&] {
            std::string text = log();
            std::set<std::string> shown;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), attach);
                 it != std::sregex_iterator(); ++it) {
                // The ".commit()" right after the number keeps surface 1 from matching the lines
                // of surface 12.
                const std::string commit = "-> wl_surface@" + (*it)[1].str() + ".commit()";
                // Searching from the attach onwards leaves out earlier commits, such as the one
                // without a buffer that asks for a configure. The set counts a surface once
                // however often it is redrawn.
                if (text.find(commit, std::size_t(it->position())) != std::string::npos)
                    shown.insert((*it)[1].str());
            }
            // Mapped and in front: the compositor gave it the keyboard.
            static const std::regex focused(R"(wl_keyboard@\d+\.enter\()");
            return shown.size() >= surfaces && std::regex_search(text, focused);
        },
        limit);
}

// Looks at the whole log so far without waiting, and a later enter does not undo a leave already
// seen.
bool ProgramRun::focusLost() {
    static const std::regex leave(R"(wl_keyboard@\d+\.leave\()");
    const std::string text = log();
    return std::regex_search(text, leave);
}

std::vector<std::string> ProgramRun::errLines() const {
    std::vector<std::string> result;
    for (const std::string& line : sway_testing::lines(log()))
        if (line.starts_with("Peekaroo")) result.push_back(line);
    return result;
}

std::vector<std::vector<std::string>> ProgramRun::notifications() const {
    return standIns_.calls("notify-send");
}

// Index 2 is HOME in the list env() builds; changing that order would look for the pictures in the
// wrong folder.
std::vector<std::string> ProgramRun::shots() const {
    return testing_support::shotFolders(desktop_.env()[2].second.value() + "/.peekaroos");
}

}  // namespace desktop_testing
