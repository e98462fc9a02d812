// A real GNOME or KDE Plasma Wayland session, headless, started by
// scripts/real-desktop, and the program run on it as a user would: its
// overlay seen through its own protocol log, its notifications through a
// stand-in notify-send, its pictures next to the desktop's own.
#pragma once

#include <chrono>
#include <memory>
#include <sys/types.h>
#include <string>
#include <vector>

#include "render/render.hpp"
#include "support.hpp"

namespace desktop_testing {

using testing_support::Background;
using testing_support::EnvChanges;
using testing_support::ProcessResult;
using testing_support::StandIns;
using testing_support::TempDir;

class RealDesktop {
public:
    // kind "gnome" or "kde"; `layout` the script's arguments after the
    // folder. Throws with the script's output when the desktop did not come
    // up: a test that needs it fails.
    RealDesktop(const std::string& kind, const std::vector<std::string>& layout);
    ~RealDesktop();
    RealDesktop(const RealDesktop&) = delete;
    RealDesktop& operator=(const RealDesktop&) = delete;

    const std::string& kind() const { return kind_; }
    // What a client of this desktop needs.
    EnvChanges env() const;
    // Pointer and keyboard commands of scripts/real-desktop input.
    void input(const std::vector<std::string>& commands) const;
    // Types `text` with the keys of the desktop's keyboard layout, as a hand
    // would: Shift held for what needs it.
    void type(const std::string& text) const;
    // Presses and lets go, in turn, the keys of these keysyms ("BackSpace",
    // "Return", "dead_acute", ...).
    void press(const std::vector<std::string>& keysyms) const;
    // The desktop's own picture of itself now.
    peekaroo::Picture shot() const;
    void permission(const std::string& answer) const;
    ProcessResult paste() const;
    int copy(const std::string& text) const;  // wl-copy's exit status
    std::string dir() const { return dir_.path(); }
    // The program's processes on this desktop (the part serving the clipboard).
    std::vector<pid_t> programs() const;

private:
    ProcessResult script(std::vector<std::string> args) const;

    std::string kind_;
    TempDir dir_;
};

// One run of the program on the desktop, with WAYLAND_DEBUG on so that the
// test sees when each overlay got its first picture.
class ProgramRun {
public:
    explicit ProgramRun(const RealDesktop& desktop, const std::vector<std::string>& args = {});
    ~ProgramRun();
    Background& process() { return *process_; }
    // Waits until `surfaces` overlay surfaces have had a buffer committed
    // and one of them has the keyboard focus.
    bool overlayShown(std::size_t surfaces = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Whether the compositor took the keyboard focus from the overlay.
    bool focusLost();
    // The program's own lines on standard error (the protocol log left out).
    std::vector<std::string> errLines() const;
    std::vector<std::vector<std::string>> notifications() const;
    std::vector<std::string> shots() const;
    std::string log() const;

private:
    const RealDesktop& desktop_;
    TempDir logs_;
    StandIns standIns_;
    std::unique_ptr<Background> process_;
};

}  // namespace desktop_testing
