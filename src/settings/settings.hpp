// The settings file: one small JSON object, written with defaults on first
// start and read afresh by every user of a setting (nothing is cached).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace peekaroo {

// The "sound" value: JSON true, false, null or a string, read by its own rules.
struct soundSetting {
    std::string value;

    Result<void> UnmarshalJSON(const nlohmann::json& raw);
};

inline constexpr std::array<std::string_view, 5> soundNames = {"feed", "menu", "navigation",
                                                               "speech", "tink"};

struct settings {
    std::string Folder;
    std::string KeepFor;
    std::optional<std::string> Prefix;  // absent and empty differ
    std::string Hotkey;
    soundSetting Sound;
    std::optional<bool> Banner;
    std::string PasteInto;
    std::optional<bool> ReadText;
    std::string Markup;

    bool bannerOn() const;
    bool soundOn() const;
    // Carried for the settings file's other readers; nothing here acts on them.
    // pasteOn: PasteInto is neither empty nor "off". readTextOn: ReadText is
    // absent or true. soundName: the chosen sound, "tink" when none is named,
    // "" when the sound is off.
    bool pasteOn() const;
    bool readTextOn() const;
    std::string soundName() const;
};

// Both are "" when they would lie in a home folder that cannot be found
// (homeFolder); so is a Folder setting that is the default or starts with
// "~" then: there is nowhere to put shots, which newFolder reports.
std::string settingsPath();
std::string defaultFolder();

// The exact bytes written on first start.
std::string_view defaultSettingsFile();

// Writes the default file when nothing exists at settingsPath(); returns the path.
std::string ensureSettingsFile();

// Never fails: a missing, unreadable or malformed file gives the defaults.
settings loadSettings();
settings parseSettings(std::string_view bytes);

}  // namespace peekaroo
