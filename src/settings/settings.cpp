/*
 * Finds, creates and reads the settings file, and makes sure callers get usable values whatever it
 * holds. loadSettings reads the bytes and parseSettings passes them to decode, which streams the
 * JSON through topLevelReader into a record or gives up on the whole file. normalise then runs in
 * either case and repairs fields one by one, so an empty record turns into the defaults. The
 * methods of settings interpret the fields afterwards and rely on that repair having been done.
 */
#include "settings/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "settings/forms.hpp"

namespace peekaroo {

namespace {

using json = nlohmann::json;

// The "_help" entry matches no field, so the reader skips it. The values for keepFor, prefix and
// the two hotkeys are repeated as fallbacks in normalise; change both places together, or a file
// with a key left out will behave differently from a fresh one.
constexpr std::string_view defaultFile = R"json({
  "_help": "Peekaroo settings for Linux. Edit this file by hand; it is read afresh for every shot, so a change applies to the next one, except hotkey. folder: where shots go; empty means ~/.peekaroos, and a leading ~ is your home folder. keepFor: the age after which shot folders are deleted: a number and s, m, h, d or w, like 30m, 1d or 1w, or forever. prefix: the text in front of the path on the clipboard, spaces included; empty for the bare path. hotkey: the X11 shortcut, modifiers plus one key, like ctrl+shift+1, ctrl+alt+s or win+shift+f9 (win is the Super key), with at least one of ctrl, alt and win; the X11 program reads it only when it starts, so restart it after a change. On Wayland no program may hold a shortcut: bind the command peekaroo to a key in your desktop's settings. markupHotkey: the X11 shortcut for a marked-up shot, in the same form: drag several spots on the frozen screen, type a note beside each, Enter or a right-click to finish, Escape to undo; it must differ from hotkey, and like hotkey it is read only when the program starts; X11 only for now. sound: the sound after a shot: feed, menu, navigation, speech and tink all play Peekaroo's one short tink; off or false for silence. banner: the small Copied notification after a shot, true or false. pasteInto: off, previous or a program's name like kitty or code (its executable's name); with previous the path is also typed into the window you came from, with a name into that program's most recently used window, raised first; the X11 program types everywhere, Wayland runs only on sway and Hyprland. readText: true or false; true adds the text in the selection to shot.md, read with Tesseract a few seconds after the path is on the clipboard (packages libtesseract5 and tesseract-ocr-eng, and tesseract-ocr-LANG for the language your locale names).",
  "folder": "",
  "keepFor": "1d",
  "prefix": "peekaroo: ",
  "hotkey": "ctrl+shift+1",
  "markupHotkey": "ctrl+shift+2",
  "sound": "feed",
  "banner": true,
  "pasteInto": "off",
  "readText": true
}
)json";

// A new setting needs an enumerator here, a row in jsonKeys with its array size, and a case in
// assign.
enum class field { folder, keepFor, prefix, hotkey, sound, banner, pasteInto, readText, markup };

struct jsonKey {
    std::string_view name;
    field which;
};

constexpr std::array<jsonKey, 9> jsonKeys = {{{"folder", field::folder},
                                              {"keepFor", field::keepFor},
                                              {"prefix", field::prefix},
                                              {"hotkey", field::hotkey},
                                              {"sound", field::sound},
                                              {"banner", field::banner},
                                              {"pasteInto", field::pasteInto},
                                              {"readText", field::readText},
                                              {"markupHotkey", field::markup}}};

// Folds a key for the case-insensitive match: ASCII letters to upper case,
// and the two non-ASCII letters whose case folding reaches an ASCII one
// (long s, Kelvin sign) to that letter.
std::string foldKey(std::string_view key) {
    std::string folded;
    folded.reserve(key.size());
    while (!key.empty()) {
        // Both special letters are matched as whole UTF-8 sequences, two bytes for the first and
        // three for the second, and the prefix removed must be exactly that long. Other bytes go
        // through one at a time.
        if (key.starts_with("\u017f")) {
            folded += 'S';
            key.remove_prefix(2);
        } else if (key.starts_with("\u212a")) {
            folded += 'K';
            key.remove_prefix(3);
        } else {
            char c = key.front();
            folded += upperAsciiChar(c);
            key.remove_prefix(1);
        }
    }
    return folded;
}

// An exact match wins over one that differs only in case.
std::optional<field> findField(std::string_view key) {
    // The exact pass runs over the whole table before any folding. "HotKey" fails it, then folds
    // to "HOTKEY" just as the known "hotkey" does. A key that matches in neither pass gives
    // nullopt, which store treats as something to ignore.
    for (const jsonKey& known : jsonKeys)
        if (known.name == key) return known.which;
    std::string folded = foldKey(key);
    for (const jsonKey& known : jsonKeys)
        if (foldKey(known.name) == folded) return known.which;
    return std::nullopt;
}

// JSON null leaves a text as it was and makes an optional absent; any other
// type than the field's own is an error.
bool assignText(std::string& target, const json& value) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    target = value.get_ref<const std::string&>();
    return true;
}

bool assignOptionalText(std::optional<std::string>& target, const json& value) {
    // Null also clears what an earlier duplicate key had set, unlike in assignText. For the prefix
    // this matters: absent later becomes "peekaroo: ", while an empty string stays and means the
    // bare path.
    if (value.is_null()) {
        target.reset();
        return true;
    }
    if (!value.is_string()) return false;
    target = value.get_ref<const std::string&>();
    return true;
}

bool assignOptionalFlag(std::optional<bool>& target, const json& value) {
    if (value.is_null()) {
        target.reset();
        return true;
    }
    if (!value.is_boolean()) return false;
    target = value.get<bool>();
    return true;
}

// False means the value has the wrong type, and that rejects the whole file, not just this field.
// Texts are stored unchecked here; whether a hotkey or an age makes sense is left to normalise.
bool assign(settings& record, field which, const json& value) {
    switch (which) {
        case field::folder:
            return assignText(record.Folder, value);
        case field::keepFor:
            return assignText(record.KeepFor, value);
        case field::prefix:
            return assignOptionalText(record.Prefix, value);
        case field::hotkey:
            return assignText(record.Hotkey, value);
        case field::sound:
            // Only success or failure is passed on; the error's message is dropped, since a bad
            // file falls back silently.
            return record.Sound.UnmarshalJSON(value).has_value();
        case field::banner:
            return assignOptionalFlag(record.Banner, value);
        case field::pasteInto:
            return assignText(record.PasteInto, value);
        case field::readText:
            return assignOptionalFlag(record.ReadText, value);
        case field::markup:
            return assignText(record.Markup, value);
    }
    return false;
}

// Reads the top-level object key by key in document order, so that a later
// key overwrites an earlier one for the same field. Nested values are never
// built: only their kind matters, and a deep document cannot exhaust memory.
class topLevelReader final : public nlohmann::json_sax<json> {
public:
    explicit topLevelReader(settings& into) : into_(into) {}

    bool failed() const { return failed_; }

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool value) override { return scalar(json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(json(value)); }
    bool number_float(number_float_t value, const string_t&) override {
        return scalar(json(value));
    }
    bool string(string_t& value) override { return scalar(json(std::move(value))); }
    // JSON text has no binary values, but the SAX interface demands the override.
    bool binary(binary_t&) override { return scalar(json::binary(std::vector<std::uint8_t>{})); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        // Keys inside nested objects are passed over, so in {"x": {"folder": 3}} the inner
        // "folder" does not touch the setting.
        if (depth_ == 1) key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Returning false ends the parse here without an exception being thrown.
        return stop();
    }

private:
    bool stop() {
        failed_ = true;
        return false;
    }

    // Anything but an object at the top (null included) yields no settings.
    bool scalar(const json& value) {
        if (depth_ == 0) return stop();
        // Depth 1 is directly inside the top object, where the value belongs to key_. Anything
        // deeper is part of a nested value and is dropped.
        return depth_ == 1 ? store(value) : true;
    }

    bool open(const json& shape) {
        if (depth_ == 0 && !shape.is_object()) return stop();
        // The nested value is judged by its empty shape at the moment it opens, while key_ still
        // names it. A known field given an object or array therefore fails at once; an unknown key
        // passes and its contents are skipped. The depth must rise only after this test, or the
        // value would count as its own content.
        bool ok = depth_ == 1 ? store(shape) : true;
        ++depth_;
        return ok;
    }

    bool close() {
        --depth_;
        return true;
    }

    bool store(const json& value) {
        // Unknown keys are no error, so extra entries in the file do no harm.
        auto which = findField(key_);
        if (!which) return true;
        return assign(into_, *which, value) ? true : stop();
    }

    settings& into_;
    std::string key_;
    std::size_t depth_ = 0;
    bool failed_ = false;
};

// The whole file, decoded; nullopt when anything in it is wrong.
std::optional<settings> decode(std::string_view bytes) {
    settings record;
    topLevelReader reader(record);
    bool ok = false;
    try {
        // Strict parsing refuses text after the closing brace, and comments count as syntax
        // errors.
        ok = json::sax_parse(bytes.begin(), bytes.end(), &reader, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        ok = false;
    }
    // The record may be half filled by now, so it is thrown away whole: "banner": "yes" near the
    // end also discards a valid folder before it.
    if (!ok || reader.failed()) return std::nullopt;
    return record;
}

// Must run on every record before use, decoded or not. It expects the raw texts from the file and
// leaves the hotkeys and the age as text, checked but not converted, so their users parse them
// again.
void normalise(settings& record) {
    // No path can hold a NUL: such a folder is as invalid as a missing one.
    if (record.Folder.empty() || record.Folder.find('\0') != std::string::npos) {
        record.Folder = defaultFolder();
    } else if (record.Folder.front() == '~') {
        std::string_view rest = std::string_view(record.Folder).substr(1);
        // Leading separators go so that the rest is joined as a relative path: "~/shots" leaves
        // "shots", which lands under the home folder. With no home folder the setting becomes
        // empty, which shotsFolder reports as an error.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
        auto home = homeFolder();
        record.Folder = home ? joinPath({*home, rest}) : std::string();
    }

    if (record.KeepFor.empty() || !parseKeepFor(record.KeepFor)) record.KeepFor = "1d";
    if (!record.Prefix) record.Prefix = "peekaroo: ";
    if (!parseHotkey(record.Hotkey)) record.Hotkey = "ctrl+shift+1";
    if (!parseHotkey(record.Markup)) record.Markup = "ctrl+shift+2";

    const std::string& sound = record.Sound.value;
    // Empty is valid and means the default sound. An unknown name is cleared to that same state,
    // so a misspelt sound still plays rather than going silent.
    if (!sound.empty() && sound != "off" &&
        std::find(soundNames.begin(), soundNames.end(), sound) == soundNames.end())
        record.Sound.value.clear();

    std::string_view paste = trimSpace(record.PasteInto);
    std::string lower = lowerAscii(paste);
    // The two keywords are stored in lower case because pasteOn compares with "off" exactly: " OFF
    // " becomes "off". A program's name keeps its case and loses only the outer spaces. paste is a
    // view into the field, so a new string is built before the field is overwritten.
    if (lower.empty() || lower == "off" || lower == "previous")
        record.PasteInto = std::move(lower);
    else
        record.PasteInto = std::string(paste);
}

// "" when it would lie in a home folder that cannot be found. The base
// directory rules ignore a relative XDG_CONFIG_HOME: taken as it is, the
// settings would move with the working directory of whoever starts the
// program.
std::string configFolder() {
    std::string xdg = envValue("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    std::string home = homeFolder().value_or(std::string());
    if (!home.empty()) return joinPath({home, ".config"});
    return home;
}

}  // namespace

// Leaves value as "" for the default sound, "off" for silence, or a trimmed lower-case name that
// is not yet checked against soundNames. A number, array or object is an error and makes decode
// reject the file.
Result<void> soundSetting::UnmarshalJSON(const nlohmann::json& raw) {
    if (raw.is_boolean() || raw.is_null()) {
        // Null counts as false here, so "sound": null silences the shot while leaving the key out
        // does not. get<bool>() is reached only for a boolean; on null it would throw.
        value = raw.is_boolean() && raw.get<bool>() ? "" : "off";
        return {};
    }
    if (raw.is_string()) {
        value = lowerAscii(trimSpace(raw.get_ref<const std::string&>()));
        return {};
    }
    return fail(std::string("a sound must be true, false or a name, not ") + raw.type_name());
}

// An absent or null banner counts as on.
bool settings::bannerOn() const {
    return Banner.value_or(true);
}
bool settings::soundOn() const {
    return Sound.value != "off";
}
bool settings::pasteOn() const {
    return !PasteInto.empty() && PasteInto != "off";
}
bool settings::readTextOn() const {
    return ReadText.value_or(true);
}

// Assumes normalise has cleared unknown names; otherwise one would be returned as it stands.
std::string settings::soundName() const {
    if (Sound.value == "off") return {};
    return Sound.value.empty() ? std::string("tink") : Sound.value;
}

std::string settingsPath() {
    std::string folder = configFolder();
    // Joining onto an empty folder would no longer name an absolute place, so the empty path is
    // passed on for callers to test.
    if (folder.empty()) return {};
    return joinPath({folder, "Peekaroo", "settings.json"});
}

std::string defaultFolder() {
    auto home = homeFolder();
    return home ? joinPath({*home, ".peekaroos"}) : std::string();
}

std::string_view defaultSettingsFile() {
    // The view refers to a constant that lives as long as the program, so callers may hold on to
    // it.
    return defaultFile;
}

std::string ensureSettingsFile() {
    std::string path = settingsPath();
    if (path.empty()) return path;
    struct stat status {};
    // Whatever exists at the path is left alone, even a malformed file, so hand edits are not
    // overwritten by the defaults.
    if (::stat(path.c_str(), &status) == 0) return path;
    // A failure here surfaces as a file that cannot be written: defaults.
    (void)makeFolders(std::filesystem::path(path).parent_path().string());
    (void)writeWholeFile(path, defaultFile);
    return path;
}

settings loadSettings() {
    // Unreadable, or something other than a file: the defaults, silently.
    std::string path = settingsPath();
    // Empty bytes skip decoding and go straight to normalise. A file that cannot be read and an
    // empty one take the same way below.
    if (path.empty()) return parseSettings({});
    return parseSettings(readWholeFile(path).value_or(std::string()));
}

settings parseSettings(std::string_view bytes) {
    settings record;
    if (!bytes.empty()) {
        // A successful decode replaces the record as a whole; a failed one leaves it blank. Fields
        // are never mixed from both.
        if (auto decoded = decode(bytes)) record = std::move(*decoded);
    }
    normalise(record);
    return record;
}

}  // namespace peekaroo
