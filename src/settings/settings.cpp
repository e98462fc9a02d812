#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/report.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "settings/forms.hpp"

namespace peekaroo {

namespace {

using Json = nlohmann::json;

constexpr std::string_view defaultFile = R"json({
  "_help": [
    "Peekaroo settings for Linux. Edit this file by hand; it is read afresh for every shot,",
    "so a change applies to the next one (hotkey and markupHotkey: after a restart).",
    "A value that does not make sense is named on standard error and in a notification,",
    "and its default used; the other settings still apply. A file over 64 KiB is not read.",
    "folder: where shots go; empty means ~/.peekaroos, and a leading ~ is your home folder.",
    "keepFor: the age after which shot folders are deleted: a number and s, m, h, d or w,",
    "like 30m, 1d or 1w, or forever.",
    "prefix: the text in front of the path on the clipboard, spaces included; empty for the",
    "bare path. No control characters (tab, line feed, escape): pasted into a terminal,",
    "they would act on it.",
    "hotkey: the X11 shortcut, modifiers plus one key, like ctrl+shift+1, ctrl+alt+s or",
    "win+shift+f9 (win is the Super key), with at least one of ctrl, alt and win. The X11",
    "program reads it only when it starts, so restart it after a change. On Wayland no",
    "program may hold a shortcut: bind the command peekaroo to a key in your desktop's",
    "keyboard settings.",
    "markupHotkey: the X11 shortcut for a marked-up shot, in the same form and also read",
    "only at start; it must differ from hotkey. On Wayland bind peekaroo --markup to a key",
    "instead. Drag several spots on the frozen screen and type a note beside each; Enter",
    "or a right-click finishes, Escape drops the newest spot.",
    "sound: the sound after a shot: feed, menu, navigation, speech and tink all play",
    "Peekaroo's one short tink; off or false for silence.",
    "banner: the small Copied notification after a shot, true or false.",
    "clipboardImage: true or false; true puts the close-up (crop.png) on the clipboard beside",
    "the path, for a chat box that takes a picture; a terminal still pastes the path.",
    "pasteInto: off, previous or a program's name like kitty or code (its executable's",
    "name); with previous the path is also typed into the window you came from, with a",
    "name into that program's most recently used window, raised first. Typing works on",
    "X11 (where the server offers XTEST) and on Wayland only on sway and Hyprland.",
    "readText: true or false; true adds the text in the selection to shot.md, read with",
    "Tesseract a few seconds after the path is on the clipboard (packages libtesseract5",
    "and tesseract-ocr-eng, and tesseract-ocr-LANG for the language your locale names)."
  ],
  "folder": "",
  "keepFor": "1d",
  "prefix": "peekaroo: ",
  "hotkey": "ctrl+shift+1",
  "markupHotkey": "ctrl+shift+2",
  "sound": "feed",
  "banner": true,
  "clipboardImage": true,
  "pasteInto": "off",
  "readText": true
}
)json";

enum class Field {
    folder,
    keepFor,
    prefix,
    hotkey,
    sound,
    banner,
    pasteInto,
    readText,
    markup,
    clipboardImage
};

struct JsonKey {
    std::string_view name;
    Field which;
};

constexpr std::array<JsonKey, 10> jsonKeys = {{{"folder", Field::folder},
                                              {"keepFor", Field::keepFor},
                                              {"prefix", Field::prefix},
                                              {"hotkey", Field::hotkey},
                                              {"sound", Field::sound},
                                              {"banner", Field::banner},
                                              {"pasteInto", Field::pasteInto},
                                              {"readText", Field::readText},
                                              {"markupHotkey", Field::markup},
                                              {"clipboardImage", Field::clipboardImage}}};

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
std::optional<Field> findField(std::string_view key) {
    for (const JsonKey& known : jsonKeys)
        if (known.name == key) return known.which;
    std::string folded = foldKey(key);
    for (const JsonKey& known : jsonKeys)
        if (foldKey(known.name) == folded) return known.which;
    return std::nullopt;
}

constexpr std::size_t fieldCount = jsonKeys.size();

std::size_t indexOf(Field which) {
    return std::size_t(which);
}

// What a value of the wrong JSON type for the field is told.
std::string_view typeFault(Field which) {
    switch (which) {
        case Field::banner:
        case Field::readText:
        case Field::clipboardImage:
            return "not true or false";
        case Field::sound:
            return "not true, false or the name of a sound";
        default:
            return "not a string";
    }
}

// JSON null leaves a text as it was and makes an optional absent; any other
// type than the field's own is refused.
bool assignText(std::string& target, const Json& value) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    target = value.get_ref<const std::string&>();
    return true;
}

bool assignOptionalText(std::optional<std::string>& target, const Json& value) {
    if (value.is_null()) {
        target.reset();
        return true;
    }
    if (!value.is_string()) return false;
    target = value.get_ref<const std::string&>();
    return true;
}

bool assignOptionalFlag(std::optional<bool>& target, const Json& value) {
    if (value.is_null()) {
        target.reset();
        return true;
    }
    if (!value.is_boolean()) return false;
    target = value.get<bool>();
    return true;
}

bool assign(Settings& record, Field which, const Json& value) {
    switch (which) {
        case Field::folder:
            return assignText(record.folder, value);
        case Field::keepFor:
            return assignText(record.keepFor, value);
        case Field::prefix:
            return assignOptionalText(record.prefix, value);
        case Field::hotkey:
            return assignText(record.hotkey, value);
        case Field::sound:
            return record.sound.fromJson(value).has_value();
        case Field::banner:
            return assignOptionalFlag(record.banner, value);
        case Field::pasteInto:
            return assignText(record.pasteInto, value);
        case Field::readText:
            return assignOptionalFlag(record.readText, value);
        case Field::markup:
            return assignText(record.markup, value);
        case Field::clipboardImage:
            return assignOptionalFlag(record.clipboardImage, value);
    }
    return false;
}

// Back to "not in the file", so that the field takes its default.
void unset(Settings& record, Field which) {
    Settings fresh;
    switch (which) {
        case Field::folder:
            record.folder = fresh.folder;
            break;
        case Field::keepFor:
            record.keepFor = fresh.keepFor;
            break;
        case Field::prefix:
            record.prefix = fresh.prefix;
            break;
        case Field::hotkey:
            record.hotkey = fresh.hotkey;
            break;
        case Field::sound:
            record.sound = fresh.sound;
            break;
        case Field::banner:
            record.banner = fresh.banner;
            break;
        case Field::pasteInto:
            record.pasteInto = fresh.pasteInto;
            break;
        case Field::readText:
            record.readText = fresh.readText;
            break;
        case Field::markup:
            record.markup = fresh.markup;
            break;
        case Field::clipboardImage:
            record.clipboardImage = fresh.clipboardImage;
            break;
    }
}

// Told values are cut to this many characters: a line names the value, it
// does not repeat a page of it.
constexpr std::size_t shownLength = 60;

// The first `count` UTF-8 characters of a valid UTF-8 text.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == count) return text.substr(0, i);
    }
    return text;
}

// JSON writes DEL and the C1 controls as they are, and so does the parser
// in what it quotes of the file, and a form's message quotes the value it
// refused as it stands; a terminal may act on any control character.
std::string escapeControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        unsigned code = 0;
        if (byte < 0x20 || byte == 0x7F) {
            code = byte;
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            code = static_cast<unsigned char>(text[++i]);
        } else {
            escaped += text[i];
            continue;
        }
        char name[8];
        std::snprintf(name, sizeof name, "\\u%04x", code);
        escaped += name;
    }
    return escaped;
}

// A value as JSON would write it, so that quotes, escapes and control
// characters show as they stand in the file and never act on a terminal.
std::string shown(const Json& value) {
    if (value.is_array()) return "[…]";
    if (value.is_object()) return "{…}";
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        std::string_view cut = firstCharacters(text, shownLength);
        std::string quoted =
            Json(std::string(cut)).dump(-1, ' ', false, Json::error_handler_t::replace);
        if (cut.size() < text.size()) quoted.insert(quoted.size() - 1, "…");
        return escapeControls(quoted);
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A value of the file that was not used as written, with the key as written.
struct Refused {
    Field which;
    std::string key;
    std::string value;
    std::string fault;
};

// The last value each field took from the file, for the telling of a value
// that normalising then refuses.
struct Taken {
    std::string key;
    Json value;
};

// Reads the top-level object key by key in document order, so that a later
// key overwrites an earlier one for the same field. Nested values are never
// built: only their kind matters, and a deep document cannot exhaust memory.
// A value of the wrong type refuses that one field; only a fault of the
// document itself loses the whole file.
class TopLevelReader final : public nlohmann::json_sax<Json> {
public:
    TopLevelReader(Settings& into, std::vector<Refused>& refusals,
                   std::array<std::optional<Taken>, fieldCount>& takenValues)
        : into_(into), refusals_(refusals), taken_(takenValues) {}

    // Empty while the document is sound.
    const std::string& fault() const { return fault_; }

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool value) override { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override {
        return scalar(Json(value));
    }
    bool string(string_t& value) override { return scalar(Json(std::move(value))); }
    bool binary(binary_t&) override { return scalar(Json::binary(std::vector<std::uint8_t>{})); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        // Keys inside nested objects are passed over, so in {"x": {"folder": 3}} the inner
        // "folder" does not touch the setting.
        if (depth_ == 1) key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        // "[json.exception.parse_error.101] parse error at line 1, column 5:
        // ...": the bracketed name means nothing to the user.
        std::string_view text = error.what();
        if (auto close = text.find("] "); text.starts_with("[json.") && close != text.npos)
            text.remove_prefix(close + 2);
        return stop(std::string(text));
    }

private:
    bool stop(std::string fault) {
        fault_ = std::move(fault);
        return false;
    }

    bool scalar(const Json& value) {
        if (depth_ == 0) return stop("not a JSON object");
        if (depth_ == 1) store(value);
        return true;
    }

    bool open(const Json& shape) {
        if (depth_ == 0 && !shape.is_object()) return stop("not a JSON object");
        if (depth_ == 1) store(shape);
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    void store(const Json& value) {
        auto which = findField(key_);
        if (!which) return;
        std::optional<Taken>& last = taken_[indexOf(*which)];
        if (!assign(into_, *which, value)) {
            unset(into_, *which);
            last.reset();
            refusals_.push_back({*which, key_, shown(value), std::string(typeFault(*which))});
            return;
        }
        // A null text keeps the value before it; a null optional is absent.
        if (!value.is_null())
            last = Taken{key_, value};
        else if (*which == Field::prefix || *which == Field::banner || *which == Field::readText ||
                 *which == Field::clipboardImage)
            last.reset();
    }

    Settings& into_;
    std::vector<Refused>& refusals_;
    std::array<std::optional<Taken>, fieldCount>& taken_;
    std::string key_;
    std::size_t depth_ = 0;
    std::string fault_;
};

// A character that a terminal acts on rather than shows: the C0 controls
// (tab, line feed, carriage return, escape, ...), DEL and the C1 controls.
// Pasted into a terminal without bracketed paste, a line feed runs the
// line. Its code point, or nullopt when the text holds none.
std::optional<unsigned> controlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return byte;
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return next;
        }
    }
    return std::nullopt;
}

std::string controlFault(unsigned codePoint) {
    char name[8];
    std::snprintf(name, sizeof name, "U+%04X", codePoint);
    return std::string("holds the control character ") + name +
           ", which a terminal acts on when it is pasted";
}

// Why normalising replaced each field's value, where it did.
using Replacements = std::array<std::optional<std::string>, fieldCount>;

Replacements normalise(Settings& record) {
    Replacements replaced;
    auto replace = [&](Field which, std::string why) { replaced[indexOf(which)] = std::move(why); };

    // The path ends up on the clipboard: a control character in it would act
    // on the terminal it is pasted into (and no path can hold a NUL).
    if (auto control = controlCharacter(record.folder)) {
        replace(Field::folder, controlFault(*control));
        record.folder.clear();
    }
    if (record.folder.empty()) {
        record.folder = defaultFolder();
    } else if (record.folder.front() == '~') {
        std::string_view rest = std::string_view(record.folder).substr(1);
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
        auto home = homeFolder();
        record.folder = home ? joinPath({*home, rest}) : std::string();
    }

    if (auto keep = parseKeepFor(record.keepFor); !keep) {
        replace(Field::keepFor, keep.error().message);
        record.keepFor = "1d";
    }
    if (record.prefix) {
        if (auto control = controlCharacter(*record.prefix)) {
            replace(Field::prefix, controlFault(*control));
            record.prefix.reset();
        }
    }
    if (!record.prefix) record.prefix = "peekaroo: ";
    if (auto hot = parseHotkey(record.hotkey); !hot) {
        replace(Field::hotkey, hot.error().message);
        record.hotkey = "ctrl+shift+1";
    }
    if (auto hot = parseHotkey(record.markup); !hot) {
        replace(Field::markup, hot.error().message);
        record.markup = "ctrl+shift+2";
    }

    const std::string& sound = record.sound.value;
    if (!sound.empty() && sound != "off" &&
        std::find(soundNames.begin(), soundNames.end(), sound) == soundNames.end()) {
        replace(Field::sound,
                "names no sound of Peekaroo's (feed, menu, navigation, speech, "
                "tink) nor off");
        record.sound.value.clear();
    }

    std::string_view paste = trimSpace(record.pasteInto);
    std::string lower = lowerAscii(paste);
    if (lower.empty() || lower == "off" || lower == "previous")
        record.pasteInto = std::move(lower);
    else
        record.pasteInto = std::string(paste);
    return replaced;
}

// The value a field ends up with, in the JSON form the file would give it.
std::string used(const Settings& record, Field which) {
    auto text = [](const std::string& value) { return shown(Json(value)); };
    auto flag = [](std::optional<bool> value) { return value.value_or(true) ? "true" : "false"; };
    switch (which) {
        case Field::folder:
            return text(record.folder);
        case Field::keepFor:
            return text(record.keepFor);
        case Field::prefix:
            return text(record.prefix.value_or(""));
        case Field::hotkey:
            return text(record.hotkey);
        case Field::sound:
            return record.sound.value.empty() ? "true" : text(record.sound.value);
        case Field::banner:
            return flag(record.banner);
        case Field::pasteInto:
            return text(record.pasteInto);
        case Field::readText:
            return flag(record.readText);
        case Field::markup:
            return text(record.markup);
        case Field::clipboardImage:
            return flag(record.clipboardImage);
    }
    return {};
}

// A fault of the whole file, cut to a line's length: the parser's message
// quotes what it last read, which may be most of the file.
SettingsProblem wholeFile(std::string_view fault) {
    std::string line = escapeControls(validUtf8(fault));
    std::string_view cut = firstCharacters(line, 200);
    std::string message(cut);
    if (cut.size() < line.size()) message += "…";
    return {{}, {}, message + "; every setting takes its default"};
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

// The file as read: its bytes, what tells one state of it from the next,
// and (key empty) why it could not be used at all.
struct FileContent {
    std::string bytes;
    std::string identity;
    std::optional<SettingsProblem> fault;
};

// Changes with every write, rename or replacement of the file.
std::string identityOf(const struct stat& status) {
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
           std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec) + ":" + std::to_string(status.st_ctim.tv_sec) +
           "." + std::to_string(status.st_ctim.tv_nsec);
}

SettingsProblem unusable(std::string why) {
    return {{}, {}, std::move(why) + "; every setting takes its default"};
}

// At most settingsFileLimit bytes, so that a huge file costs a stat and
// not a read. O_NONBLOCK: a FIFO at the path must not wait for a writer.
FileContent readSettingsFile(const std::string& path) {
    FileContent content;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!fd) {
        int err = errno;
        // Nothing there (or no way to it): the defaults, and nothing to
        // tell; a default file that could not be written was told when it
        // was tried.
        if (::stat(path.c_str(), &status) != 0) return content;
        content.identity = identityOf(status);
        content.fault = unusable(std::string("cannot be opened: ") + std::strerror(err));
        return content;
    }
    if (::fstat(fd.get(), &status) != 0) {
        content.fault = unusable(std::string("cannot be read: ") + std::strerror(errno));
        return content;
    }
    content.identity = identityOf(status);
    if (S_ISDIR(status.st_mode)) {
        content.fault = unusable("is a folder, not a file");
        return content;
    }
    if (!S_ISREG(status.st_mode)) {
        content.fault = unusable("is not a regular file");
        return content;
    }
    const std::string tooLarge =
        "is larger than " + std::to_string(settingsFileLimit / 1024) + " KiB, so it is not read";
    if (std::uint64_t(status.st_size) > settingsFileLimit) {
        content.fault = unusable(tooLarge);
        return content;
    }
    // One byte more than the limit shows a file that grew since the stat.
    const std::size_t most = settingsFileLimit + 1;
    content.bytes.resize(std::size_t(status.st_size) + 1);
    std::size_t filled = 0;
    while (filled < most) {
        if (filled == content.bytes.size())
            content.bytes.resize(std::min(most, std::max<std::size_t>(filled * 2, 4096)));
        ssize_t n = ::read(fd.get(), content.bytes.data() + filled, content.bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            content.bytes.clear();
            content.fault = unusable(std::string("cannot be read: ") + std::strerror(errno));
            return content;
        }
        if (n == 0) break;
        filled += std::size_t(n);
    }
    content.bytes.resize(filled);
    if (filled > settingsFileLimit) {
        content.bytes.clear();
        content.fault = unusable(tooLarge);
    }
    return content;
}

void tellOnStandardError(std::span<const std::string> lines) {
    for (const std::string& line : lines) report(line);
}

std::atomic<SettingsTeller> teller{&tellOnStandardError};

// The state of the file whose problems were last told (or found to be none):
// the resident program reads the file several times a shot, but the user
// hears of a fault once per edit.
std::mutex toldLock;
std::string told;

void tellOnce(const std::string& path, const std::string& identity,
              const std::vector<SettingsProblem>& problems) {
    std::vector<std::string> lines;
    lines.reserve(problems.size());
    for (const SettingsProblem& problem : problems) lines.push_back(problemLine(path, problem));
    std::string state = path + '\n' + identity;
    for (const std::string& line : lines) state += '\n' + line;

    std::lock_guard hold(toldLock);
    if (state == told) return;
    told = std::move(state);
    if (!lines.empty()) teller.load()(lines);
}

}  // namespace

Result<void> SoundSetting::fromJson(const nlohmann::json& raw) {
    if (raw.is_boolean() || raw.is_null()) {
        value = raw.is_boolean() && raw.get<bool>() ? "" : "off";
        return {};
    }
    if (raw.is_string()) {
        value = lowerAscii(trimSpace(raw.get_ref<const std::string&>()));
        return {};
    }
    return fail(std::string("a sound must be true, false or a name, not ") + raw.type_name());
}

bool Settings::bannerOn() const {
    return banner.value_or(true);
}
bool Settings::soundOn() const {
    return sound.value != "off";
}
bool Settings::pasteOn() const {
    return !pasteInto.empty() && pasteInto != "off";
}
bool Settings::readTextOn() const {
    return readText.value_or(true);
}
bool Settings::clipboardImageOn() const {
    return clipboardImage.value_or(true);
}

std::string Settings::soundName() const {
    if (sound.value == "off") return {};
    return sound.value.empty() ? std::string("tink") : sound.value;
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

Result<std::string> ensureSettingsFile() {
    std::string path = settingsPath();
    if (path.empty()) return path;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return path;
    const std::string_view failed =
        "could not write the default settings file, so the defaults apply";
    if (auto made = makeFolders(std::filesystem::path(path).parent_path().string()); !made)
        return std::unexpected(withCause(failed, made.error()));
    if (auto written = writeWholeFile(path, defaultFile); !written)
        return std::unexpected(withCause(failed, written.error()));
    return path;
}

std::string problemLine(std::string_view path, const SettingsProblem& problem) {
    std::string line(path);
    if (!problem.key.empty()) line += ": " + problem.key + ": " + problem.value;
    line += ": " + escapeControls(validUtf8(problem.message));
    return line;
}

void setSettingsTeller(SettingsTeller hearer) {
    teller.store(hearer ? hearer : &tellOnStandardError);
}

Settings loadSettings() {
    std::string path = settingsPath();
    if (path.empty()) return parseSettings({});
    FileContent content = readSettingsFile(path);
    CheckedSettings checked = checkSettings(content.bytes);
    if (content.fault) checked.problems.insert(checked.problems.begin(), *content.fault);
    tellOnce(path, content.identity, checked.problems);
    return std::move(checked.values);
}

Settings parseSettings(std::string_view bytes) {
    return checkSettings(bytes).values;
}

CheckedSettings checkSettings(std::string_view bytes) {
    CheckedSettings checked;
    std::vector<Refused> refusals;
    std::array<std::optional<Taken>, fieldCount> takenValues;
    // Empty input is no fault: it leaves every setting at its default.
    if (!bytes.empty()) {
        Settings record;
        TopLevelReader reader(record, refusals, takenValues);
        std::string fault;
        try {
            bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &reader,
                                      Json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
            fault = reader.fault();
            if (!ok && fault.empty()) fault = "not valid JSON";
        } catch (const std::exception& error) {
            fault = error.what();
        }
        if (fault.empty()) {
            checked.values = std::move(record);
        } else {
            checked.problems.push_back(wholeFile(fault));
            refusals.clear();
            takenValues = {};
        }
    }
    Replacements replaced = normalise(checked.values);

    for (const Refused& refusal : refusals)
        checked.problems.push_back(
            {refusal.key, refusal.value,
             refusal.fault + "; using " + used(checked.values, refusal.which)});
    for (const JsonKey& known : jsonKeys) {
        const auto& why = replaced[indexOf(known.which)];
        const auto& from = takenValues[indexOf(known.which)];
        // A value the file did not give (an empty folder, say) is no one's
        // mistake to tell.
        if (!why || !from) continue;
        checked.problems.push_back(
            {from->key, shown(from->value), *why + "; using " + used(checked.values, known.which)});
    }
    return checked;
}

}  // namespace peekaroo
