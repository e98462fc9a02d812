// Binding of virtual-keyboard-unstable-v1 (zwp_virtual_keyboard_manager_v1
// and zwp_virtual_keyboard_v1, version 1) on libwayland's generic
// marshalling: the requests that type a text. Neither interface has events.
#pragma once

#include <wayland-client-core.h>

#include <cstdint>

#include "wlproto/proxy.hpp"

struct wl_seat;
struct wl_registry;

namespace peekaroo::wlproto {

extern const wl_interface ZwpVirtualKeyboardManagerV1Interface;
extern const wl_interface ZwpVirtualKeyboardV1Interface;

inline constexpr std::uint32_t virtualKeyboardVersion = 1;

class ZwpVirtualKeyboardV1 : public proxyBase {
public:
    using proxyBase::proxyBase;

    // opcode 0: keymap(format uint, fd fd, size uint). The descriptor is
    // duplicated by libwayland; the caller keeps its own.
    Result<void> Keymap(std::uint32_t format, std::int32_t fd, std::uint32_t size);
    // opcode 1: key(time uint, key uint, state uint), key an evdev code.
    Result<void> Key(std::uint32_t time, std::uint32_t key, std::uint32_t state);
    // opcode 2: modifiers(depressed, latched, locked, group).
    Result<void> Modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                           std::uint32_t group);
    Result<void> Destroy();  // opcode 3
};

class ZwpVirtualKeyboardManagerV1 : public proxyBase {
public:
    using proxyBase::proxyBase;

    // opcode 0: create_virtual_keyboard(seat object, id new_id).
    made<ZwpVirtualKeyboardV1> CreateVirtualKeyboard(wl_seat* seat);
};

// wl_registry.bind at version 1.
made<ZwpVirtualKeyboardManagerV1> bindZwpVirtualKeyboardManagerV1(wl_display* display,
                                                                  wl_registry* registry,
                                                                  std::uint32_t name);

}  // namespace peekaroo::wlproto
