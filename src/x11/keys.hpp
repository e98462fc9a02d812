// The user's keyboard layout for typing notes: the keymap and compose table
// read when a marked-up shot starts, so that letters, dead keys and compose
// sequences come out as the user's own layout makes them.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "markup/keys.hpp"

namespace peekaroo::x11 {

using markup::TypedKey;

class LayoutKeys {
public:
    // Reads the keymap through a connection of its own, so that the
    // program's main connection never turns on the keyboard extension.
    static Result<std::unique_ptr<LayoutKeys>> read();
    ~LayoutKeys();
    LayoutKeys(const LayoutKeys&) = delete;
    LayoutKeys& operator=(const LayoutKeys&) = delete;

    // A key press with the event's modifier state.
    TypedKey press(std::uint8_t keycode, std::uint16_t state);

    struct Impl;

private:
    explicit LayoutKeys(std::unique_ptr<Impl> state);
    std::unique_ptr<Impl> impl_;
};

}  // namespace peekaroo::x11
