#include "entry/entry.hpp"

#include <unistd.h>

#include <csignal>
#include <span>
#include <string>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/report.hpp"
#include "core/text.hpp"
#include "core/lock.hpp"
#include "feedback/feedback.hpp"
#include "entry/point.hpp"
#include "mcp/server.hpp"
#include "ocr/ocr.hpp"
#include "settings/forms.hpp"
#include "settings/settings.hpp"
#include "wayland/wayland.hpp"
#include "x11/x11.hpp"

namespace peekaroo {

std::string helpText(std::string_view hotkey, std::string_view markupHotkey) {
    std::string text =
        "Peekaroo: point at part of your screen so an AI agent can see what you mean.\n"
        "\n"
        "  peekaroo            X11: stay running and hold the shortcuts\n"
        "                      ";
    text += hotkeyLabel(hotkey);
    text += " (a shot) and ";
    text += hotkeyLabel(markupHotkey);
    text +=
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
        "Settings are a small file at ~/.config/Peekaroo/settings.json, written the first time it "
        "runs.";
    return text;
}

namespace {

// The shortcuts as the settings file names them. Only read: asking for
// help writes no settings file, and a problem in it goes to standard error
// alone (the shortcut shown is then the default), not to a notification.
void writeHelp() {
    Settings settings = loadSettings();
    std::string text = helpText(settings.hotkey, settings.markup);
    text += '\n';
    (void)writeAll(STDOUT_FILENO, text);
}

// Each line on standard error, and all of them in one notification: the
// resident program, started at login, has no terminal to read.
void tellSettingsProblems(std::span<const std::string> lines) {
    std::string body;
    for (const std::string& line : lines) {
        report(line);
        if (!body.empty()) body += '\n';
        body += line;
    }
    notify("Peekaroo", body);
}

}  // namespace

// A non-empty WAYLAND_DISPLAY decides alone. XDG_SESSION_TYPE counts only without it, and in any
// letter case.
bool onWayland() {
    if (!envValue("WAYLAND_DISPLAY").empty()) return true;
    return equalsIgnoringAsciiCase(envValue("XDG_SESSION_TYPE"), "wayland");
}

int runEntry(int argc, char** argv) {
    // Help and the version answer before anything else is read; arguments
    // after them are not looked at.
    std::string_view option = argc > 1 ? argv[1] : "";
    if (option == "-V" || option == "--version") {
        (void)writeAll(STDOUT_FILENO, "peekaroo " PEEKAROO_VERSION "\n");
        return 0;
    }
    if (option == "-h" || option == "help" || option == "--help") {
        writeHelp();
        return 0;
    }
    setSettingsTeller(&tellSettingsProblems);
    bool markup = false;
    if (argc > 1) {
        // Standard output carries the protocol alone: nothing else may be
        // written there, and no lock is taken, since each agent starts its
        // own server.
        if (option == "mcp" && argc == 2) return mcp::runMcp(makeDesktopPointer());
        if (option != "--markup") {
            report("I do not know the option " + std::string(option));
            setSettingsTeller(nullptr);
            writeHelp();
            return 2;
        }
        // The X11 program holds a shortcut of its own for it; a second
        // process could not take the screen from it.
        if (!onWayland()) {
            report("--markup is for Wayland; on X11 press the markup shortcut " +
                   loadSettings().markup + " while peekaroo runs");
            return 2;
        }
        markup = true;
    }

    // A vanished clipboard reader or X server must end in an error value,
    // not kill the resident process.
    std::signal(SIGPIPE, SIG_IGN);

    if (!onWayland()) {
        if (!lockSingleInstance("peekaroo.lock")) {
            writeErrorLine("Peekaroo is already running.");
            return 0;
        }
        int status = runX11();
        finishReading(true);
        return status;
    }
    if (!lockSingleInstance("peekaroo-shot.lock")) return 0;
    int status = runWayland(markup);
    finishReading();
    return status;
}

}  // namespace peekaroo
