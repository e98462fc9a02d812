// The app and window under a point, asked of compositors that tell any
// client: sway (and i3-compatible IPC) and Hyprland.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace peekaroo::wayland {

struct NamedWindow {
    std::string app;    // the app id, or an Xwayland window's class
    std::string title;  // one line of valid UTF-8
};

// A point of the desktop's logical layout, as the compositors' IPC counts.
struct LayoutPoint {
    double x = 0, y = 0;
};

// The topmost visible window of a sway get_tree reply that holds the point.
std::optional<NamedWindow> swayWindowAt(const nlohmann::json& tree, LayoutPoint at);

// The same from Hyprland's j/clients and j/monitors replies.
std::optional<NamedWindow> hyprlandWindowAt(const nlohmann::json& clients,
                                            const nlohmann::json& monitors, LayoutPoint at);

// shot.md's closing line where the compositor names no window.
inline constexpr std::string_view waylandNote =
    "On Wayland no program may ask what is under the pointer, so this peekaroo names no app or "
    "window.";

// What the compositor said about a point. `told` when it answered, with
// the window there or with none (the bare desktop); not when there is no
// compositor that tells, it failed or it did not answer in time.
struct WindowAnswer {
    bool told = false;
    std::optional<NamedWindow> window;
};

// Asks the compositor the environment names (SWAYSOCK, else Hyprland's
// instance signature), waiting at most `limit`.
WindowAnswer windowAt(LayoutPoint at,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(100));

}  // namespace peekaroo::wayland
