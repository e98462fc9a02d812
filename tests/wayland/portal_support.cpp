/*
 * Runs a private D-Bus daemon and the processes that talk over it, so portal code can be driven
 * apart from the user's own session bus. A PrivateBus has to exist first, because the other
 * classes take its address or environment when they are built. Each constructor starts its
 * processes and returns once output, a socket or an owned bus name shows them ready; otherwise it
 * throws with what they printed. Later queries read the files those processes write, so they see
 * the state at the time of the call.
 */
#include "portal_support.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace portal_testing {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::writeFile;

namespace {

// Everything allowed, nothing started on demand: a name nobody owns stays
// unowned, as on a desktop without the service installed.
const char* busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Text with no newline yet counts as no line: "unix:pa" gives an empty string, so a caller that
// polls a growing file never takes half an address for a whole one.
std::string firstLine(const std::string& text) {
    auto end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

// Optional settings that are off or unset leave their key out altogether, while code, file_name
// and decoys are written every time.
nlohmann::json toJson(const PortalScript& s) {
    nlohmann::json j;
    j["code"] = s.code;
    if (!s.picture.empty()) j["picture"] = s.picture;
    j["file_name"] = s.fileName;
    if (s.uri) j["uri"] = *s.uri;
    if (s.noUri) j["no_uri"] = true;
    j["decoys"] = s.decoys;
    if (s.early) j["early"] = true;
    if (s.refuse) j["refuse"] = *s.refuse;
    if (s.stringHandle) j["string_handle"] = true;
    return j;
}

}  // namespace

PrivateBus::PrivateBus() {
    writeFile(dir_ / "bus.conf", busConfig);
    // With --nofork the daemon stays the child process itself, so running() speaks of the daemon
    // and not of a launcher that has already exited. The address goes to standard output, which is
    // read back from dbus-daemon.out.
    daemon_ = std::make_unique<Background>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf"), "--nofork",
                                 "--nopidfile", "--print-address=1"},
        EnvChanges{}, dir_.path());
    // The wait also ends when the daemon dies, so a bad start fails at once instead of after 20
    // seconds. The second running() check then tells that case from a printed address.
    if (!eventually([&] { return !firstLine(readFile(dir_ / "dbus-daemon.out")).empty() ||
                                 !daemon_->running(); },
                    20s) ||
        !daemon_->running())
        throw std::runtime_error("dbus-daemon did not start: " + readFile(dir_ / "dbus-daemon.err"));
    address_ = firstLine(readFile(dir_ / "dbus-daemon.out"));
}

PrivateBus::~PrivateBus() = default;

StandInPortal::StandInPortal(const PrivateBus& bus, const PortalScript& script) {
    work_ = dir_ / "pictures";
    std::filesystem::create_directory(work_);
    // The script has to be on disk before the process that is given its path starts.
    rescript(script);
    process_ = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/python3", std::string(PEEKAROO_SOURCE_DIR) +
                                                         "/tests/wayland/portal_standin.py",
                                 dir_ / "script.json", dir_ / "calls.log", work_},
        bus.env(), dir_.path());
    std::string line;
    bool ready = eventually(
        [&] {
            line = firstLine(readFile(dir_ / "python3.out"));
            return !line.empty() || !process_->running();
        },
        30s);
    // A process that died leaves line empty, and any other first line lacks the prefix, so both
    // end here as well as a timeout.
    if (!ready || line.rfind("ready ", 0) != 0)
        throw std::runtime_error("the stand-in portal did not start: " + diagnostics());
    // Skips the six characters of "ready ", so "ready :1.5" gives ":1.5".
    uniqueName_ = line.substr(6);
}

StandInPortal::~StandInPortal() = default;

void StandInPortal::rescript(const PortalScript& script) {
    fileName_ = script.fileName;
    // Written whole and renamed, so the stand-in never reads half a script.
    writeFile(dir_ / "script.json.new", toJson(script).dump());
    std::filesystem::rename(dir_ / "script.json.new", dir_ / "script.json");
}

std::vector<nlohmann::json> StandInPortal::calls() const {
    std::vector<nlohmann::json> result;
    std::istringstream in(readFile(dir_ / "calls.log"));
    // One JSON value per line; a line that does not parse throws out of this method.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) result.push_back(nlohmann::json::parse(line));
    return result;
}

std::string StandInPortal::diagnostics() const {
    return "stand-in portal out: \"" + readFile(dir_ / "python3.out") + "\", err: \"" +
           readFile(dir_ / "python3.err") + "\"";
}

MatchMonitor::MatchMonitor(const PrivateBus& bus) : bus_(bus) {
    process_ = std::make_unique<Background>(
        std::vector<std::string>{"dbus-monitor", "--address", bus.address(),
                                 "type='method_call',member='AddMatch'"},
        EnvChanges{}, dir_.path());
    // This marker starts with "peekarooProbe" too, so rules() leaves it out like its own probes.
    probe("peekarooProbeReady");
}

MatchMonitor::~MatchMonitor() = default;

// An AddMatch call of our own, sent until the monitor shows it: the monitor
// sees everything routed after that.
void MatchMonitor::probe(const std::string& marker) {
    // Each try sends a fresh call, because one sent before the monitor was attached would never
    // show up in its output.
    auto seen = [&] {
        runProgram({"dbus-send", "--bus=" + bus_.address(), "--print-reply",
                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.AddMatch", "string:type='signal',member='" + marker + "'"});
        return readFile(dir_ / "dbus-monitor.out").find(marker) != std::string::npos;
    };
    if (!eventually(seen, 20s))
        throw std::runtime_error("dbus-monitor does not see the bus: " +
                                 readFile(dir_ / "dbus-monitor.err"));
}

std::vector<std::string> MatchMonitor::rules() {
    // The counter makes each marker new; a repeated one would be found in the old output at once,
    // before the calls made since then had been written.
    probe("peekarooProbe" + std::to_string(++probes_));
    std::vector<std::string> result;
    std::istringstream in(readFile(dir_ / "dbus-monitor.out"));
    // True only for the line right after an AddMatch header, where the monitor prints the rule, so
    // strings elsewhere in the output are not taken for rules.
    bool afterCall = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("member=AddMatch") != std::string::npos) {
            afterCall = true;
            continue;
        }
        auto quote = line.find("string \"");
        if (afterCall && quote != std::string::npos) {
            // Eight is the length of the text searched for, up to and with its opening quote. A
            // line holding string "type='signal'" gives type='signal' once the closing quote is
            // dropped.
            std::string rule = line.substr(quote + 8);
            if (!rule.empty() && rule.back() == '"') rule.pop_back();
            if (rule.find("peekarooProbe") == std::string::npos) result.push_back(rule);
        }
        afterCall = false;
    }
    return result;
}

// A failed dbus-send prints no "boolean true" and so counts as not owned, which lets callers
// simply keep polling.
bool nameOwned(const PrivateBus& bus, const std::string& name) {
    auto r = runProgram({"dbus-send", "--bus=" + bus.address(), "--print-reply",
                         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return r.out.find("boolean true") != std::string::npos;
}

// Starts pipewire, then the wlr back end, then the portal, and waits for each before the next. The
// bus starts nothing on demand, so a service must already be there when another looks for it.
RealPortal::RealPortal(const PrivateBus& bus, const std::string& runtimeDir,
                       const std::string& waylandDisplay) {
    const std::string pipewireDir = dir_ / "pipewire";
    const std::string portals = dir_ / "portals";
    std::filesystem::create_directory(pipewireDir);
    std::filesystem::create_directory(portals);
    // XDG_DESKTOP_PORTAL_DIR points the portal at this folder, so it sees the two descriptions
    // placed here and not the installed set.
    std::filesystem::copy_file("/usr/share/xdg-desktop-portal/portals/wlr.portal",
                               portals + "/wlr.portal");
    writeFile(portals + "/stub.portal",
              "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.peekaroostub\n"
              "Interfaces=org.freedesktop.impl.portal.Access;\nUseIn=sway\n");
    EnvChanges env = bus.env();
    env.insert(env.end(), {{"PIPEWIRE_RUNTIME_DIR", pipewireDir},
                           {"XDG_RUNTIME_DIR", runtimeDir},
                           {"WAYLAND_DISPLAY", waylandDisplay},
                           {"XDG_CURRENT_DESKTOP", "sway"},
                           {"XDG_DESKTOP_PORTAL_DIR", portals},
                           {"DISPLAY", std::nullopt}});
    // pipewire keeps its socket in its own folder, not in the compositor's.
    EnvChanges pipewireEnv = env;
    // Only the copy changes. The other two processes keep runtimeDir, where the compositor's
    // socket is looked up, and reach pipewire through PIPEWIRE_RUNTIME_DIR.
    for (auto& [name, value] : pipewireEnv)
        if (name == "XDG_RUNTIME_DIR") value = pipewireDir;
    pipewire_ = std::make_unique<Background>(std::vector<std::string>{"pipewire"}, pipewireEnv,
                                             dir_.path());
    // The socket file is the sign of readiness here, as pipewire is not waited for by a bus name.
    if (!eventually([&] { return testing_support::exists(pipewireDir + "/pipewire-0") ||
                                 !pipewire_->running(); },
                    20s) ||
        !pipewire_->running())
        throw std::runtime_error("pipewire did not start: " + diagnostics());
    backEnd_ = std::make_unique<Background>(
        std::vector<std::string>{"/usr/libexec/xdg-desktop-portal-wlr"}, env, dir_.path());
    if (!eventually([&] { return nameOwned(bus, "org.freedesktop.impl.portal.desktop.wlr") ||
                                 !backEnd_->running(); },
                    20s) ||
        !backEnd_->running())
        throw std::runtime_error("xdg-desktop-portal-wlr did not start: " + diagnostics());
    portal_ = std::make_unique<Background>(
        std::vector<std::string>{"/usr/libexec/xdg-desktop-portal", "--verbose"}, env, dir_.path());
    if (!eventually([&] { return nameOwned(bus, "org.freedesktop.portal.Desktop") ||
                                 !portal_->running(); },
                    20s) ||
        !portal_->running())
        throw std::runtime_error("xdg-desktop-portal did not start: " + diagnostics());
}

// Releases the processes in the reverse order of their start, whatever order the members are
// declared in, so the portal goes before the services it relies on.
RealPortal::~RealPortal() {
    portal_.reset();
    backEnd_.reset();
    pipewire_.reset();
}

std::string RealPortal::diagnostics() const {
    std::string text;
    // These must match the last part of each program's path, since the error files are named after
    // it.
    for (const char* name : {"pipewire", "xdg-desktop-portal-wlr", "xdg-desktop-portal"})
        text += std::string(name) + ": \"" + readFile(dir_ / (std::string(name) + ".err")) + "\" ";
    return text;
}

}  // namespace portal_testing
