#include "entry/entry.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "wayland/wayland.hpp"
#include "x11/x11.hpp"

namespace peekaroo {

const std::string_view helpText =
    "Peekaroo: point at part of your screen so an AI agent can see what you mean.\n"
    "\n"
    "  peekaroo         X11: stay running and hold the shortcut.\n"
    "                   Wayland: take one peekaroo now.\n"
    "  peekaroo --help  this text\n"
    "\n"
    "On Wayland bind \"peekaroo\" to a key in your desktop's keyboard settings:\n"
    "  GNOME     Settings > Keyboard > View and Customize Shortcuts > Custom Shortcuts\n"
    "  KDE       System Settings > Shortcuts > Add Command\n"
    "  sway      bindsym Print exec peekaroo\n"
    "  Hyprland  bind = , Print, exec, peekaroo\n"
    "\n"
    "Settings are a small file at ~/.config/Peekaroo/settings.json, written the first time it "
    "runs.";

namespace {

// The lock this process holds; the kernel drops it when the process ends.
UniqueFd lockFile;

std::string lockFolder() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        std::string dir = envValue(name);
        if (!dir.empty()) return dir;
    }
    return "/tmp";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void writeAll(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

bool onWayland() {
    if (!envValue("WAYLAND_DISPLAY").empty()) return true;
    return equalsIgnoringCase(envValue("XDG_SESSION_TYPE"), "wayland");
}

bool lockSingleInstance(std::string_view name) {
    std::string path = joinPath({lockFolder(), name});
    // O_NOFOLLOW: a link planted in a shared /tmp must not make us create or
    // lock a file somewhere else. Failing to open only costs the exclusion.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return true;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    lockFile = std::move(fd);
    return true;
}

void releaseLock() {
    if (!lockFile) return;
    ::flock(lockFile.get(), LOCK_UN);
    lockFile.reset();
}

int runEntry(int argc, char** argv) {
    if (argc > 1) {
        std::string_view option = argv[1];
        if (option == "-h" || option == "help" || option == "--help") {
            writeAll(stdout, helpText);
            writeAll(stdout, "\n");
            return 0;
        }
        writeAll(stderr, "Peekaroo: I do not know the option ");
        writeAll(stderr, option);
        writeAll(stderr, "\n");
        writeAll(stdout, helpText);
        writeAll(stdout, "\n");
        return 2;
    }

    // A vanished clipboard reader or X server must end in an error value,
    // not kill the resident process.
    std::signal(SIGPIPE, SIG_IGN);

    if (!onWayland()) {
        if (!lockSingleInstance("peekaroo.lock")) {
            writeAll(stderr, "Peekaroo is already running.\n");
            return 0;
        }
        return runX11();
    }
    if (!lockSingleInstance("peekaroo-shot.lock")) return 0;
    return runWayland();
}

}  // namespace peekaroo
