// Any bytes as the settings file: after normalisation every setting is
// within its range, and normalising the result again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "check.hpp"
#include "core/utf8.hpp"
#include "settings/forms.hpp"
#include "settings/settings.hpp"

using namespace peekaroo;

namespace {

void checkRanges(const Settings& s) {
    FUZZ_CHECK(!s.folder.empty());
    FUZZ_CHECK(s.folder.find('\0') == std::string::npos);
    auto keep = parseKeepFor(s.keepFor);
    FUZZ_CHECK(keep);
    FUZZ_CHECK(keep->forever || keep->span.count() > 0);
    FUZZ_CHECK(s.prefix.has_value());
    // Pasted into a terminal, a control character would act on it.
    for (char c : *s.prefix) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    FUZZ_CHECK(parseHotkey(s.hotkey));
    FUZZ_CHECK(parseHotkey(s.markup));
    const std::string& sound = s.sound.value;
    bool named = false;
    for (std::string_view n : soundNames) named = named || sound == n;
    FUZZ_CHECK(sound.empty() || sound == "off" || named);
    FUZZ_CHECK(trimSpace(s.pasteInto) == s.pasteInto);
    if (s.soundOn()) FUZZ_CHECK(!s.soundName().empty());
}

}  // namespace

// libFuzzer calls this once before the first input. A fixed HOME keeps anything derived from it
// the same from machine to machine, so a saved input replays alike.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("HOME", "/home/fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckedSettings checked =
        checkSettings(std::string_view(reinterpret_cast<const char*>(data), size));
    Settings first = checked.values;
    checkRanges(first);
    // Told on standard error and in a notification: one line each, shown
    // as text, never acting on a terminal.
    for (const SettingsProblem& problem : checked.problems) {
        std::string line = problemLine("P", problem);
        FUZZ_CHECK(validUtf8(line) == line);
        for (char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        for (std::size_t i = 0; i + 1 < line.size(); ++i)
            FUZZ_CHECK(!(static_cast<unsigned char>(line[i]) == 0xC2 &&
                         static_cast<unsigned char>(line[i + 1]) <= 0x9F));
    }

    // Written back as a file, the normalised settings read as themselves.
    nlohmann::json again = {{"folder", first.folder},       {"keepFor", first.keepFor},
                            {"prefix", *first.prefix},      {"hotkey", first.hotkey},
                            {"markupHotkey", first.markup}, {"pasteInto", first.pasteInto},
                            {"sound", first.sound.value}};
    if (first.banner) again["banner"] = *first.banner;
    if (first.readText) again["readText"] = *first.readText;
    if (first.clipboardImage) again["clipboardImage"] = *first.clipboardImage;
    std::string text;
    try {
        text = again.dump();
    } catch (const nlohmann::json::exception&) {
        return 0;  // not UTF-8: JSON cannot carry it back
    }
    Settings second = parseSettings(text);
    FUZZ_CHECK(second.folder == first.folder);
    FUZZ_CHECK(second.keepFor == first.keepFor);
    FUZZ_CHECK(second.prefix == first.prefix);
    FUZZ_CHECK(second.hotkey == first.hotkey);
    FUZZ_CHECK(second.markup == first.markup);
    FUZZ_CHECK(second.pasteInto == first.pasteInto);
    FUZZ_CHECK(second.sound.value == first.sound.value);
    FUZZ_CHECK(second.banner == first.banner);
    FUZZ_CHECK(second.readText == first.readText);
    FUZZ_CHECK(second.clipboardImage == first.clipboardImage);
    return 0;
}
