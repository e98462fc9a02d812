// The settings file: one small JSON object, written with defaults on first
// start and read afresh by every user of a setting (nothing is cached).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace peekaroo {

// The "sound" value: JSON true, false, null or a string, read by its own rules.
struct SoundSetting {
    std::string value;

    Result<void> fromJson(const nlohmann::json& raw);
};

inline constexpr std::array<std::string_view, 5> soundNames = {"feed", "menu", "navigation",
                                                               "speech", "tink"};

struct Settings {
    std::string folder;
    std::string keepFor;
    std::optional<std::string> prefix;  // absent and empty differ
    std::string hotkey;
    SoundSetting sound;
    std::optional<bool> banner;
    std::string pasteInto;
    std::optional<bool> readText;
    std::string markup;
    std::optional<bool> clipboardImage;

    bool bannerOn() const;
    bool soundOn() const;
    // The close-up goes on the clipboard beside the text: absent or true.
    bool clipboardImageOn() const;
    // Carried for the settings file's other readers; nothing here acts on them.
    // pasteOn: pasteInto is neither empty nor "off". readTextOn: readText is
    // absent or true. soundName: the chosen sound, "tink" when none is named,
    // "" when the sound is off.
    bool pasteOn() const;
    bool readTextOn() const;
    std::string soundName() const;
};

// Both are "" when they would lie in a home folder that cannot be found
// (homeFolder); so is a folder setting that is the default or starts with
// "~" then: there is nowhere to put shots, which newFolder reports.
std::string settingsPath();
std::string defaultFolder();

// The exact bytes written on first start.
std::string_view defaultSettingsFile();

// Writes the default file when nothing exists at settingsPath(); returns the
// path, or why the file could not be written (the defaults apply then).
Result<std::string> ensureSettingsFile();

// A settings file is a few hundred bytes. One larger than this is not read
// at all: every user of a setting reads the file, several times a shot.
inline constexpr std::size_t settingsFileLimit = 64 * 1024;

// A value of the file that is not used as written, or (key empty) a fault
// of the whole file; the rest of the file applies all the same.
struct SettingsProblem {
    std::string key;      // as written in the file
    std::string value;    // as written, in JSON form, shortened
    std::string message;  // what is wrong and what is used instead
};

struct CheckedSettings {
    Settings values;
    std::vector<SettingsProblem> problems;
};

// "path: key: value: message", or "path: message" for the whole file.
std::string problemLine(std::string_view path, const SettingsProblem& problem);

// Hears the problem lines of the settings file, at most once for each state
// of the file in this process, from whichever thread read it. Until one is
// set the lines go to standard error.
using SettingsTeller = void (*)(std::span<const std::string> lines);
void setSettingsTeller(SettingsTeller teller);

// Never fails: a missing, unreadable, oversized or malformed file gives the
// defaults, a bad value its own default; the teller hears of each.
Settings loadSettings();
Settings parseSettings(std::string_view bytes);
CheckedSettings checkSettings(std::string_view bytes);

}  // namespace peekaroo
