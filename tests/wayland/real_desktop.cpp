#include "real_desktop.hpp"

#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>

#include "sway_desktop.hpp"

namespace desktop_testing {
namespace {

const std::string scriptPath = PEEKAROO_SOURCE_DIR "/scripts/real-desktop";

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
        script({"down", dir_.path()});
        throw std::runtime_error("the " + kind + " desktop did not come up: " + up.err);
    }
    if (kind == "gnome") permission("yes");
}

RealDesktop::~RealDesktop() { script({"down", dir_.path()}); }

ProcessResult RealDesktop::script(std::vector<std::string> args) const {
    args.insert(args.begin(), scriptPath);
    return testing_support::runProgram(args);
}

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
    return copier.wait(std::chrono::seconds(20)).value_or(-1);
}

std::vector<pid_t> RealDesktop::programs() const {
    std::vector<pid_t> found;
    const std::string mark = "XDG_RUNTIME_DIR=" + dir_ / "run";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (testing_support::readFile(entry.path() / "comm") != "peekaroo\n") continue;
        std::string environ = testing_support::readFile(entry.path() / "environ");
        for (char& c : environ)
            if (c == '\0') c = '\n';
        for (const std::string& line : sway_testing::lines(environ))
            if (line == mark) found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

ProgramRun::ProgramRun(const RealDesktop& desktop)
    : desktop_(desktop), standIns_{"notify-send", "paplay", "pw-play", "aplay"} {
    EnvChanges env = desktop.env();
    // Reading the text of every shot would only slow the tests that are not
    // about it, on desktops that need the machine's every cycle already.
    const std::string config = desktop.dir() + "/home/.config/Peekaroo";
    std::filesystem::create_directories(config);
    testing_support::writeFile(config + "/settings.json", R"({"readText": false})", 0600);
    env.emplace_back("WAYLAND_DEBUG", "client");
    env.emplace_back("PATH", standIns_.bin() + ":/usr/bin:/bin");
    process_ = std::make_unique<Background>(std::vector<std::string>{PEEKAROO_BINARY}, env,
                                            logs_.path());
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
                const std::string commit = "-> wl_surface@" + (*it)[1].str() + ".commit()";
                if (text.find(commit, std::size_t(it->position())) != std::string::npos)
                    shown.insert((*it)[1].str());
            }
            // Mapped and in front: the compositor gave it the keyboard.
            static const std::regex focused(R"(wl_keyboard@\d+\.enter\()");
            return shown.size() >= surfaces && std::regex_search(text, focused);
        },
        limit);
}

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

std::vector<std::string> ProgramRun::shots() const {
    return testing_support::shotFolders(desktop_.env()[2].second.value() + "/.peekaroos");
}

}  // namespace desktop_testing
