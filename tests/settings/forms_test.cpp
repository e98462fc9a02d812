/*
 * Pins down how text becomes a hotkey, a keep-for span or a whole number. Each test holds a table
 * of inputs and expected results and runs the rows through one function in a loop. parseHotkey and
 * parseKeepFor give back either a value or an error, and the error's message is compared word for
 * word, so rewording one breaks these tests. hotkeyLabel has no way to fail and is fed malformed
 * texts as well.
 */
#include "settings/forms.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using peekaroo::hotkeyLabel;
using peekaroo::parseHotkey;
using peekaroo::parseKeepFor;

// Modifiers are bits: alt 1, ctrl 2, shift 4, win 8, so ctrl+shift is 6 and win+shift is 12. A
// letter or digit key is the ASCII code of its capital form, and function key n is 111 + n, so f9
// is 120.
TEST(Hotkey, AcceptedTexts) {
    struct Case {
        std::string text;
        std::uint32_t modifiers;
        std::uint32_t key;
    };
    // Spaces are dropped even inside a word ("c t r l"), a repeated modifier sets its bit once,
    // and f05 reads as f5. A lone F is the letter, 70, not a function key.
    const Case cases[] = {
        {"ctrl+shift+1", 6, 49}, {"Ctrl + Alt + S", 3, 83}, {"win+shift+f9", 12, 120},
        {"control+f24", 2, 135}, {"alt+f1", 1, 112},        {"ctrl+f05", 2, 116},
        {"ctrl+ctrl+z", 2, 90},  {"win+0", 8, 48},          {"ctrl+F", 2, 70},
        {"c t r l + 9", 2, 57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseHotkey(c.text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        EXPECT_EQ(parsed->key, c.key);
    }
}

// The last piece after a plus is the key and the pieces before it are modifiers, so "ctrl+f+5"
// complains about f. The two "unknown" messages quote the lower-cased piece without spaces; the
// other two quote the whole text as typed. A tab is not dropped like a space.
TEST(Hotkey, RejectedTextsName) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"shift+a", "needs ctrl, alt or win: shift+a"},
        {" Shift + A ", "needs ctrl, alt or win:  Shift + A "},
        {"ctrl", "a hotkey needs modifiers and a key: ctrl"},
        {"", "a hotkey needs modifiers and a key: "},
        {"Super+a", "unknown modifier: super"},
        {"+a", "unknown modifier: "},
        {"ctrl+f+5", "unknown modifier: f"},
        {"ctrl\t+a", "unknown modifier: ctrl\t"},
        {"ctrl+", "unknown key: "},
        {"ctrl+f0", "unknown key: f0"},
        {"ctrl+f25", "unknown key: f25"},
        {"ctrl+f-1", "unknown key: f-1"},
        {"ctrl+Enter", "unknown key: enter"},
        {"ctrl+space", "unknown key: space"},
        {"ctrl+!", "unknown key: !"},
        {"ctrl+f99999999999999999999", "unknown key: f99999999999999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseHotkey(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

// Labels are made without checking the hotkey, so an empty piece stays and unknown keys are shown.
// A short key is put in capitals whole (FOO), a long one only at its first letter (Fourteen).
// Modifiers get just the first capital, even three-letter ones such as Alt.
TEST(Hotkey, Labels) {
    const std::pair<std::string, std::string> cases[] = {
        {"ctrl+shift+1", "Ctrl + Shift + 1"},
        {"win+shift+f9", "Win + Shift + F9"},
        {"CONTROL+alt+F12", "Control + Alt + F12"},
        {" ctrl + shift + f5 ", "Ctrl + Shift + F5"},
        {"ctrl++a", "Ctrl +  + A"},
        {"ctrl+foo", "Ctrl + FOO"},
        {"ctrl+fourteen", "Ctrl + Fourteen"},
        {"", ""},
    };
    for (const auto& [text, label] : cases) EXPECT_EQ(hotkeyLabel(text), label) << text;
}

TEST(KeepFor, AcceptedSpans) {
    const std::pair<std::string, std::chrono::nanoseconds> cases[] = {
        {"1d", 86400s},
        {" 10M ", 10min},
        {"\t2h\n", 2h},
        {"+5m", 5min},
        {"05s", 5s},
        {"1w", 604800s},
        {"\u00a01d\u3000", 24h},
        // The longest span a signed 64-bit nanosecond count holds, in seconds.
        {"9223372036s", 9223372036s},
    };
    for (const auto& [text, span] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parseKeepFor(text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->span, span);
        EXPECT_FALSE(parsed->forever);
    }
    for (const char* text : {"forever", "Forever", " FOREVER "}) {
        auto parsed = parseKeepFor(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_TRUE(parsed->forever);
        // The span is zero when forever is set, so a user of the result must test the flag before
        // the span.
        EXPECT_EQ(parsed->span, 0ns);
    }
}

// The unit is checked before the number: "5" lacks a unit, while "m" has one but no number.
// Messages quote the text trimmed and in lower case. Zero, negative and overflowing spans share
// the message for malformed numbers; 106752d is 9223372800 seconds, just past the limit of
// 9223372036.
TEST(KeepFor, RejectedTextsName) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty"},
        {"   ", "empty"},
        {"5", "unknown unit in 5"},
        {"2y", "unknown unit in 2y"},
        {" Never ", "unknown unit in never"},
        {"-5m", "not a number: -5m"},
        {"0m", "not a number: 0m"},
        {" 0D ", "not a number: 0d"},
        {"m", "not a number: m"},
        {"+m", "not a number: +m"},
        {"1.5h", "not a number: 1.5h"},
        {"5 m", "not a number: 5 m"},
        {"1_000s", "not a number: 1_000s"},
        {"0x10s", "not a number: 0x10s"},
        // Spans past about 292 years would wrap a nanosecond count.
        {"9223372037s", "not a number: 9223372037s"},
        {"300000w", "not a number: 300000w"},
        {"106752d", "not a number: 106752d"},
        {"99999999999999999999s", "not a number: 99999999999999999999s"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parseKeepFor(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, message);
    }
}

// The whole text must be the number: nothing is trimmed, and leftovers as in "1e3" make it absent.
// Both ends of the range are exact, and one step beyond gives no value instead of wrapping.
TEST(Decimal, ReadsSignedInt64Only) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"+42", 42},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(peekaroo::parseDecimal(text), value) << text;
}

}  // namespace
