// The compositors' own IPC, for what the Wayland protocols tell no client:
// sway's (i3-compatible) socket and Hyprland's request socket. One request
// and its JSON reply at a time, bounded in size and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace peekaroo::wayland {

// Which compositor IPC the environment names: sway's (SWAYSOCK) first,
// else Hyprland's instance.
enum class IpcKind { none, sway, hyprland };
IpcKind compositorIpc();

// sway's message types used here.
inline constexpr std::uint32_t swayRunCommand = 0;
inline constexpr std::uint32_t swayGetTree = 4;

// One request and its JSON reply; nothing when the compositor is not there,
// fails, or does not answer by `deadline`. sway: an i3 IPC message of
// `type` with `payload`. Hyprland: one request on the instance's socket
// ("j/clients", "dispatch ...").
std::optional<nlohmann::json> askSway(std::uint32_t type, std::string_view payload,
                                      std::chrono::steady_clock::time_point deadline);
std::optional<nlohmann::json> askHyprland(std::string_view request,
                                          std::chrono::steady_clock::time_point deadline);
// The same within `limit` from now.
std::optional<nlohmann::json> askSway(std::uint32_t type, std::string_view payload,
                                      std::chrono::milliseconds limit);
std::optional<nlohmann::json> askHyprland(std::string_view request,
                                          std::chrono::milliseconds limit);

}  // namespace peekaroo::wayland
