// pasteInto on Wayland: remembering the focus, typing after the shot, and
// what it reads from the compositors' IPC answers: the focused window, and
// the window of a program the user used last. Ids are sway con
// ids and Hyprland window addresses, as text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace peekaroo::wayland {

// The focused view of a sway get_tree reply.
std::optional<std::string> swayFocusedId(const nlohmann::json& tree);

// The program's view that had the focus last: the first met when the tree
// is walked in each container's focus order ("focus", most recent first).
std::optional<std::string> swayRecentId(const nlohmann::json& tree, std::string_view program);

// The same from Hyprland's j/clients: the lowest focusHistoryID.
std::optional<std::string> hyprlandRecentAddress(const nlohmann::json& clients,
                                                 std::string_view program);

struct WlApp;

// At the start of the run: which window has the focus, for pasteInto
// "previous" (asked only then).
void rememberFocus(WlApp& app);
// Once the clipboard holds the text and the overlay is gone: types it where
// pasteInto says, or tells why nothing was typed.
void pasteAfterShot(WlApp& app, const std::string& text);

}  // namespace peekaroo::wayland
