// Hotkey and keep-for texts: what parses is within range and reads the
// same when written back in the canonical form; the decimal reader agrees
// with the standard library's.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "settings/forms.hpp"
#include "x11/hotkey.hpp"

using namespace peekaroo;

namespace {

// Writes modifiers in a fixed order and letters in lower case. Keys from 112 up are function keys,
// so 112 becomes f1 and 135 becomes f24; letters are held as capitals, up to 90, and can't be
// mistaken for them.
std::string canonical(const Hotkey& h) {
    std::string text;
    if (h.modifiers & 2) text += "ctrl+";
    if (h.modifiers & 1) text += "alt+";
    if (h.modifiers & 8) text += "win+";
    if (h.modifiers & 4) text += "shift+";
    if (h.key >= 112)
        text += "f" + std::to_string(h.key - 111);
    else
        text += char(h.key >= 'A' && h.key <= 'Z' ? h.key + 32 : h.key);
    return text;
}

void checkHotkey(const std::string& text) {
    auto parsed = parseHotkey(text);
    auto x11 = x11::hotkeyX11(text);
    FUZZ_CHECK(bool(parsed) == bool(x11));
    (void)hotkeyLabel(text);
    if (!parsed) return;
    // Mask 11 is alt, ctrl and win together: shift alone is not enough for a hotkey.
    FUZZ_CHECK((parsed->modifiers & 11u) != 0);
    FUZZ_CHECK((parsed->modifiers & ~15u) == 0);
    const std::uint32_t k = parsed->key;
    FUZZ_CHECK((k >= '0' && k <= '9') || (k >= 'A' && k <= 'Z') || (k >= 112 && k <= 135));
    // Comes after the range checks, since canonical relies on them to turn the key into text.
    auto again = parseHotkey(canonical(*parsed));
    FUZZ_CHECK(again && again->modifiers == parsed->modifiers && again->key == parsed->key);
    FUZZ_CHECK(x11->keysym != 0 && x11->mask != 0);
}

void checkKeepFor(const std::string& text) {
    auto parsed = parseKeepFor(text);
    if (!parsed) return;
    if (parsed->forever) {
        FUZZ_CHECK(parsed->span.count() == 0);
        return;
    }
    FUZZ_CHECK(parsed->span.count() > 0);
    // Spans are whole seconds counted in nanoseconds, so 90'000'000'000 is written back as "90s"
    // without loss.
    FUZZ_CHECK(parsed->span.count() % 1'000'000'000 == 0);
    std::string seconds = std::to_string(parsed->span.count() / 1'000'000'000) + "s";
    auto again = parseKeepFor(seconds);
    FUZZ_CHECK(again && !again->forever && again->span == parsed->span);
}

void checkDecimal(const std::string& text) {
    auto ours = parseDecimal(text);
    std::string_view digits = text;
    // from_chars takes a minus but no plus, so one leading plus is removed. In "+-5" it stays, or
    // from_chars would accept the -5 behind it.
    if (digits.starts_with('+') && !(digits.size() > 1 && digits[1] == '-')) digits.remove_prefix(1);
    std::int64_t theirs = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), theirs);
    // Text left over, as in "12x", or a number too large for 64 bits counts as no number.
    bool whole = error == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    FUZZ_CHECK(bool(ours) == whole);
    if (ours) FUZZ_CHECK(*ours == theirs);
}

void checkTrim(const std::string& text) {
    std::string_view trimmed = trimSpace(text);
    FUZZ_CHECK(trimSpace(trimmed) == trimmed);
    // The result must be one unbroken piece of the input.
    FUZZ_CHECK(std::string_view(text).find(trimmed) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // FuzzedDataProvider takes integers from the end of the data, so the last byte of an input
    // picks the check and the text comes before it. Empty input gives 0 and tests an empty hotkey.
    const std::uint8_t which = input.ConsumeIntegral<std::uint8_t>();
    const std::string text = input.ConsumeRemainingBytesAsString();
    switch (which % 4) {
        case 0:
            checkHotkey(text);
            break;
        case 1:
            checkKeepFor(text);
            break;
        case 2:
            checkDecimal(text);
            break;
        default:
            checkTrim(text);
            break;
    }
    return 0;
}
