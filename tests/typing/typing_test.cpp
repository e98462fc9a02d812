// The pieces of pasteInto that need no desktop: the setting, the text as
// key symbols, recognising a program, where the text goes or why not, and
// the virtual keyboard's keymap.
#include <unistd.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "typing/typing.hpp"

namespace peekaroo::typing {
namespace {

// A missing target comes back as an empty optional, so the ASSERT_TRUE lines stop the test before
// the dereferences that follow them.
TEST(Typing, TheSettingNamesTheTarget) {
    // Padding and capitals do not count: " OFF " gives no target, just as empty settings do.
    EXPECT_FALSE(targetOf(parseSettings(R"({"pasteInto": " OFF "})")));
    EXPECT_FALSE(targetOf(parseSettings("")));
    auto previous = targetOf(parseSettings(R"({"pasteInto": "Previous"})"));
    ASSERT_TRUE(previous);
    EXPECT_TRUE(previous->previous);
    auto program = targetOf(parseSettings(R"({"pasteInto": " kitty "})"));
    ASSERT_TRUE(program);
    EXPECT_FALSE(program->previous);
    EXPECT_EQ(program->program, "kitty");
}

TEST(Typing, TextBecomesKeySymbolsOrNothingAtAll) {
    struct Case {
        std::string text;
        // nullopt means the whole text is refused, even when only its last byte is bad; an empty
        // vector is the valid answer for empty text.
        std::optional<std::vector<xkb_keysym_t>> symbols;
    };
    // A character without a named symbol here takes 0x1000000 plus its code point: U+5B57 becomes
    // 0x1005B57. The NUL case passes its length, since a plain literal would end at "a" and be
    // accepted.
    const Case cases[] = {
        {"a /", std::vector<xkb_keysym_t>{XKB_KEY_a, XKB_KEY_space, XKB_KEY_slash}},
        {"é→字", std::vector<xkb_keysym_t>{XKB_KEY_eacute, XKB_KEY_rightarrow, 0x1005B57}},
        {"x\n\t", std::vector<xkb_keysym_t>{XKB_KEY_x, XKB_KEY_Return, XKB_KEY_Tab}},
        {"", std::vector<xkb_keysym_t>{}},
        {"a\xff", std::nullopt},          // not UTF-8
        {"\xc0\xaf", std::nullopt},       // overlong
        {"\xed\xa0\x80", std::nullopt},   // a surrogate
        {"\xe2\x86", std::nullopt},       // cut short
        {std::string("a\0b", 3), std::nullopt},  // no key types NUL
        {"a\x1b", std::nullopt},                 // nor Escape
        {"\xc2\x85", std::nullopt},              // nor a C1 control
    };
    for (const Case& c : cases) EXPECT_EQ(keysymsOf(c.text), c.symbols) << c.text;
}

// The order of the refusals is what the user hears: a desktop that cannot
// type is said before a text that cannot be, and a program's window is
// looked up only when nothing else stands in the way.
TEST(Typing, ThePlanTypesIntoAWindowOrSaysWhyNot) {
    const PasteTarget previous{true, {}};
    const PasteTarget kitty{false, "kitty"};
    struct Case {
        const PasteTarget* target;
        bool canType;
        std::string text;
        std::optional<int> cameFrom, found;
        std::variant<int, std::string> outcome;  // the window, or what is told
        bool looksUp;
    };
    const Case cases[] = {
        {&previous, true, "a", 7, 9, 7, false},
        {&kitty, true, "a", 7, 9, 9, true},
        {&previous, false, "\x1b", std::nullopt, 9, std::string(cannotType), false},
        {&kitty, true, "\x1b", 7, 9, std::string(untypable), false},
        {&previous, true, "a", std::nullopt, 9, std::string(noFocus), false},
        {&kitty, true, "a", std::nullopt, std::nullopt, programMissing("kitty"), true},
    };
    for (const Case& c : cases) {
        bool asked = false;
        auto plan = planPaste<int>(*c.target, c.canType, c.text,
                                   c.cameFrom ? &*c.cameFrom : nullptr,
                                   [&](std::string_view program) {
                                       EXPECT_EQ(program, "kitty");
                                       asked = true;
                                       return c.found;
                                   });
        EXPECT_EQ(asked, c.looksUp);
        if (const int* window = std::get_if<int>(&c.outcome)) {
            ASSERT_TRUE(plan) << plan.error().message;
            EXPECT_EQ(plan->window, *window);
            EXPECT_EQ(plan->program, !c.target->previous);
            EXPECT_EQ(plan->symbols, std::vector<xkb_keysym_t>{XKB_KEY_a});
            EXPECT_EQ(plan->lost, c.target->previous ? std::string(focusLost)
                                                     : programNotFocused("kitty"));
        } else {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().message, std::get<std::string>(c.outcome));
        }
    }
}

TEST(Typing, AProgramIsKnownByItsExecutableOrItsClass) {
    const auto pid = std::uint32_t(::getpid());
    // The test looks itself up, so the name of its binary is part of the expectation.
    const std::string self = executableName(pid);
    ASSERT_EQ(self, "typing_test");
    EXPECT_TRUE(isProgram("typing_test", pid, {}));
    // The whole name has to match; a prefix is not enough.
    EXPECT_FALSE(isProgram("typing", pid, {}));
    const std::vector<std::string> classes = {"code", "Code"};
    // With pid 0 the match has to come from the classes, whatever the case of the letters.
    EXPECT_TRUE(isProgram("CODE", 0, classes));
    EXPECT_FALSE(isProgram("", 0, classes));
    EXPECT_FALSE(isProgram("kitty", 0, classes));
}

struct ContextDeleter {
    void operator()(xkb_context* p) const { xkb_context_unref(p); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* p) const { xkb_keymap_unref(p); }
};
struct StateDeleter {
    void operator()(xkb_state* p) const { xkb_state_unref(p); }
};

// Compiled without any keyboard data, as a compositor might, each key gives
// its symbol.
TEST(Typing, TheKeymapHoldsEverySymbolOnAKeyOfItsOwn) {
    // p and P would share a key on a usual layout; here no modifier is ever pressed, so each needs
    // its own key.
    const std::vector<xkb_keysym_t> symbols = {XKB_KEY_p, XKB_KEY_P, XKB_KEY_colon,
                                               XKB_KEY_Return, 0x1002192};
    std::string text = keymapText(symbols);
    std::unique_ptr<xkb_context, ContextDeleter> context(
        xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap(xkb_keymap_new_from_string(
        context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    ASSERT_TRUE(keymap) << text;
    std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(keymap.get()));
    // XKB keycodes are evdev codes plus 8, so the colon at index 2 is looked up at firstEvdevCode
    // + 10.
    for (std::size_t i = 0; i < symbols.size(); ++i)
        EXPECT_EQ(xkb_state_key_get_one_sym(state.get(), firstEvdevCode + 8 + xkb_keycode_t(i)),
                  symbols[i]);
    // Too many symbols give an empty text, not a partial keymap, and repeats of one symbol still
    // count.
    EXPECT_EQ(keymapText(std::vector<xkb_keysym_t>(300, XKB_KEY_a)), "");
}

}  // namespace
}  // namespace peekaroo::typing
