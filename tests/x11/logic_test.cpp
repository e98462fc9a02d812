// The X11 front end's arithmetic, without a server: hotkey masks, pixel
// conversions, upload bands, the drag's repaint and the cut to one monitor.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/forms.hpp"
#include "x11/geometry.hpp"
#include "x11/hotkey.hpp"
#include "x11/keymap.hpp"
#include "x11/pixels.hpp"
#include "x11/text.hpp"

namespace peekaroo::x11 {
namespace {

// One hotkey text with what it must become in X11 terms. The mask adds up the X modifier bits:
// Shift 0x01, Control 0x04, Mod1 (alt) 0x08 and Mod4 (win) 0x40.
struct HotkeyCase {
    std::string text;
    std::uint16_t mask;
    // For letters and digits the keysym equals the character code, with letters in lower case. F1
    // is 0xFFBE and the rest follow in order, so F24 is 0xFFBE + 23 = 0xFFD5.
    xcb_keysym_t keysym;
};

TEST(HotkeyX11, MapsModifiersAndKeys) {
    // The texts vary in case, spacing, modifier order and aliases. With all four modifiers the
    // mask is 0x04 + 0x08 + 0x01 + 0x40 = 0x4D.
    const HotkeyCase cases[] = {
        {"ctrl+shift+1", 0x05, 0x31},
        {"win+f12", 0x40, 0xFFC9},
        {"alt+a", 0x08, 0x61},
        {"Ctrl + Alt + S", 0x0C, 0x73},
        {"ctrl+alt+shift+win+z", 0x4D, 0x7A},
        {"ctrl+0", 0x04, 0x30},
        {"ctrl+9", 0x04, 0x39},
        {"ctrl+f1", 0x04, 0xFFBE},
        {"control+f24", 0x04, 0xFFD5},
    };
    for (const auto& c : cases) {
        auto code = hotkeyX11(c.text);
        ASSERT_TRUE(code) << c.text << ": " << code.error().message;
        EXPECT_EQ(*code, (HotkeyCode{c.mask, c.keysym})) << c.text;
    }
}

// The expected text comes from parseHotkey itself, so rewording the parser's message does not
// break this test; only a message altered on the way through does.
TEST(HotkeyX11, PassesParseErrorsOnUnchanged) {
    auto code = hotkeyX11("shift+a");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message, parseHotkey("shift+a").error().message);
}

TEST(KeyboardTable, FindsTheLowestKeyCodeByItsFirstColumn) {
    X11State x;
    x.minKeycode = 8;
    // The keysyms lie in one flat table, a row of this many for each key code, so key c starts at
    // (c - minKeycode) * 2. Eight entries therefore cover the codes 8 to 11.
    x.keysymsPerKeycode = 2;
    // Key 8: 'a'/'A'; key 9: '1'/'!'; key 10: shifted '1' only; key 11: '1'.
    x.keysyms = {0x61, 0x41, 0x31, 0x21, 0x40, 0x31, 0x31, 0x00};
    // Keys 9 and 11 both have '1' in the first column and the lower code wins. Key 10 has it only
    // in the second column.
    EXPECT_EQ(keycodeFor(x, 0x31), 9);
    EXPECT_EQ(keycodeFor(x, 0x61), 8);
    // Only in a later column: still found, on the lowest such key (an
    // AZERTY map has "1" only as the shifted symbol of its key).
    EXPECT_EQ(keycodeFor(x, 0x41), 8);
    EXPECT_EQ(keycodeFor(x, 0x40), 10);
    EXPECT_EQ(keycodeFor(x, 0x21), 9);
    // 0 stands for "no such key"; X key codes start at 8, so it cannot be mistaken for a real one.
    EXPECT_EQ(keycodeFor(x, 0x7A), 0);
    // keyCarries looks at the whole row, so the shifted '1' of key 10 counts, while keysymOf gives
    // the first column alone.
    EXPECT_TRUE(keyCarries(x, 10, 0x31));
    EXPECT_FALSE(keyCarries(x, 8, 0x31));
    EXPECT_EQ(keysymOf(x, 9), 0x31u);
    EXPECT_EQ(keysymOf(x, 12), 0u);  // beyond the table
    EXPECT_EQ(keysymOf(x, 7), 0u);   // below minKeycode

    X11State empty;
    // A state whose table was never filled must give "not found" rather than divide by a row
    // length of zero or read past the end.
    EXPECT_EQ(keycodeFor(empty, 0x31), 0);

    // A table longer than the key codes up to 255: its tail names no key,
    // and a code below the first one is no row of it.
    X11State tail;
    // Twelve rows from 250 on would name the codes 250 to 261, but a key code has 8 bits. 0x66 is
    // row 5, code 255, the last real one; 0x68 is row 7, code 257, which would wrap round to 1.
    tail.minKeycode = 250;
    tail.keysymsPerKeycode = 1;
    tail.keysyms = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C};
    EXPECT_EQ(keycodeFor(tail, 0x66), 255);
    EXPECT_EQ(keycodeFor(tail, 0x68), 0);
    // In 8-bit arithmetic 2 - 250 wraps to 8, and row 8 holds 0x69. Both lookups must therefore
    // compare the code with minKeycode before they subtract.
    EXPECT_EQ(keysymOf(tail, 2), 0u);
    EXPECT_FALSE(keyCarries(tail, 2, 0x69));
    EXPECT_EQ(keysymOf(empty, 9), 0u);
}

TEST(Pixels, ConvertsServerBytesToOpaqueRGBAAndSendsThemWithTheUnusedByteCleared) {
    // The unused fourth byte is 0xFF in one pixel and 0 in the other, to show that neither result
    // depends on it: alpha comes out as 255, and the byte sent as 0.
    const std::uint8_t server[] = {0x10, 0x20, 0x30, 0xFF, 0x01, 0x02, 0x03, 0x00};
    std::uint8_t rgba[8];
    serverToRGBA(server, rgba, 2);
    const std::uint8_t expected[] = {0x30, 0x20, 0x10, 0xFF, 0x03, 0x02, 0x01, 0xFF};
    EXPECT_EQ(0, std::memcmp(rgba, expected, 8));

    std::uint8_t sent[8];
    serverToSent(server, sent, 2);
    const std::uint8_t cleared[] = {0x10, 0x20, 0x30, 0x00, 0x01, 0x02, 0x03, 0x00};
    EXPECT_EQ(0, std::memcmp(sent, cleared, 8));
}

TEST(Pixels, CutsAPartOutOfServerRowsAsAFreshPicture) {
    // A 3 x 2 screen whose pixel (x, y) has blue x, green y, red 7.
    std::vector<std::uint8_t> server;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            server.insert(server.end(), {std::uint8_t(x), std::uint8_t(y), 7, 0});
    // The source stride is 12 bytes, 3 pixels of 4. A Rectangle holds left, top, right and bottom
    // with the last two exclusive, so this takes x 1 and 2 of row 1.
    Picture part = pictureFromServer(PixelFormat{}, server.data(), 12, Rectangle{1, 1, 3, 2});
    ASSERT_EQ(part.width, 2);
    ASSERT_EQ(part.height, 1);
    // The cut has rows of its own, 2 * 4 bytes, and does not keep the 12-byte stride of the
    // screen.
    EXPECT_EQ(part.stride(), 8u);
    const std::uint8_t expected[] = {7, 1, 1, 255, 7, 1, 2, 255};
    EXPECT_EQ(0, std::memcmp(part.row(0), expected, 8));
}

TEST(Pixels, DimsEveryValueToFloorOfEightyTwoPercent) {
    std::vector<std::uint8_t> server(256 * 4), dimmed(256 * 4);
    for (int v = 0; v < 256; ++v) {
        server[4 * v] = server[4 * v + 1] = server[4 * v + 2] = std::uint8_t(v);
        server[4 * v + 3] = 0xAB;  // the unused byte is not read
    }
    serverToDimmed(server.data(), dimmed.data(), 256);
    for (int v = 0; v < 256; ++v) {
        // Integer division gives the floor: 255 becomes 20910 / 100 = 209, and 1 becomes 0.
        std::uint8_t want = std::uint8_t(v * 82 / 100);
        const std::uint8_t* d = dimmed.data() + 4 * v;
        ASSERT_EQ(d[0], want) << v;
        ASSERT_EQ(d[1], want) << v;
        ASSERT_EQ(d[2], want) << v;
        ASSERT_EQ(d[3], 0) << v;
    }
}

// One pixel of each layout a server may use, with its colour known.
struct FormatCase {
    const char* name;
    std::uint32_t redMask, greenMask, blueMask;
    int bitsPerPixel;
    bool msbFirst;
    std::vector<std::uint8_t> bytes;   // one pixel as the server sends it
    std::array<int, 3> rgb;            // what it shows
    std::vector<std::uint8_t> dimmed;  // the overlay's pixel
};

TEST(Pixels, ReadsAndDimsEveryTrueColourLayout) {
    const FormatCase cases[] = {
        // 5-6-5: red 31, green 32, blue 1.
        {"16-bit", 0xF800, 0x07E0, 0x001F, 16, false, {0x01, 0xFC}, {255, 130, 8},
         // 31 * 82 / 100 = 25, 32 -> 26, 1 -> 0
         {0x40, 0xCB}},
        {"16-bit, most significant byte first", 0xF800, 0x07E0, 0x001F, 16, true, {0xFC, 0x01},
         {255, 130, 8}, {0xCB, 0x40}},
        // 2-10-10-10: red 1023, green 512, blue 4.
        {"30-bit", 0x3FF00000, 0x000FFC00, 0x000003FF, 32, false, {0x04, 0x00, 0xF8, 0x3F},
         {255, 128, 1},
         // 1023 -> 838, 512 -> 419, 4 -> 3
         {0x03, 0x8C, 0x66, 0x34}},
        // Red in the low byte, packed three bytes a pixel.
        {"24-bit packed, red first", 0x0000FF, 0x00FF00, 0xFF0000, 24, false, {10, 20, 255},
         {10, 20, 255}, {8, 16, 209}},
        {"32-bit, most significant byte first", 0xFF0000, 0x00FF00, 0x0000FF, 32, true,
         {0xAA, 0x30, 0x20, 0x10}, {0x30, 0x20, 0x10}, {0, 39, 26, 13}},
    };
    for (const FormatCase& c : cases) {
        // The 32 is the scanline pad in bits. It matters for whole rows only, not for the single
        // pixels converted here.
        auto f = describeFormat(c.redMask, c.greenMask, c.blueMask, XCB_VISUAL_CLASS_TRUE_COLOR,
                                c.bitsPerPixel, 32, c.msbFirst);
        ASSERT_TRUE(f) << c.name << ": " << f.error().message;
        // None of these may be taken for the common layout, or its direct byte shuffle would run
        // on them. The last case has the common masks and differs only in byte order.
        EXPECT_FALSE(f->common()) << c.name;
        std::uint8_t rgba[4];
        // Channels are scaled to 0..255 and rounded: green 32 of 63 gives 129.5, so 130, and blue
        // 1 of 31 gives 8.2, so 8.
        toRGBA(*f, c.bytes.data(), rgba, 1);
        EXPECT_EQ((std::array<int, 3>{rgba[0], rgba[1], rgba[2]}), c.rgb) << c.name;
        EXPECT_EQ(rgba[3], 255) << c.name;
        std::vector<std::uint8_t> dimmed(c.bytes.size());
        // Dimming works on each channel at its own depth and packs the result in the server's
        // layout. For 5-6-5 the values 25, 26 and 0 make 0xCB40, sent as 0x40, 0xCB when the low
        // byte goes first.
        toDimmed(*f, c.bytes.data(), dimmed.data(), 1);
        EXPECT_EQ(dimmed, c.dimmed) << c.name;
    }

    // Rows are padded to the scanline pad: 3 pixels of 16 bits take 8 bytes.
    auto f16 = describeFormat(0xF800, 0x07E0, 0x001F, XCB_VISUAL_CLASS_TRUE_COLOR, 16, 32, false);
    ASSERT_TRUE(f16);
    EXPECT_EQ(f16->rowBytes(3), 8u);
    // The way back from 8 bits rounds too: 45 * 63 / 255 is 11 and 85 * 31 / 255 is 10, so the
    // value is 31 << 11 | 11 << 5 | 10 = 0xF96A.
    EXPECT_EQ(pixelValue(*f16, 255, 45, 85), 0xF96Au);
    auto common = describeFormat(0xFF0000, 0xFF00, 0xFF, XCB_VISUAL_CLASS_TRUE_COLOR, 32, 32, false);
    ASSERT_TRUE(common);
    EXPECT_TRUE(common->common());
    EXPECT_EQ(pixelValue(*common, 255, 45, 85), 0xFF2D55u);
}

TEST(Pixels, RefusesLayoutsItCannotShow) {
    struct Refused {
        const char* name;
        std::uint32_t r, g, b;
        std::uint8_t visualClass;
        int bitsPerPixel;
    };
    const Refused cases[] = {
        {"colour map", 0, 0, 0, XCB_VISUAL_CLASS_PSEUDO_COLOR, 8},
        {"8 bits a pixel", 0xE0, 0x1C, 0x03, XCB_VISUAL_CLASS_TRUE_COLOR, 8},
        {"a mask with a hole", 0xF0F000, 0xFF00, 0xFF, XCB_VISUAL_CLASS_TRUE_COLOR, 32},
        {"overlapping masks", 0xFF0000, 0xFFFF00, 0xFF, XCB_VISUAL_CLASS_TRUE_COLOR, 32},
        {"a channel of 32 bits", 0xFFFFFFFF, 0xFF00, 0xFF, XCB_VISUAL_CLASS_TRUE_COLOR, 32},
    };
    for (const Refused& c : cases)
        EXPECT_FALSE(describeFormat(c.r, c.g, c.b, c.visualClass, c.bitsPerPixel, 32, false))
            << c.name;
}

TEST(Pixels, BandsStayUnder200000BytesButNeverBelowOneRow) {
    // A row takes 1920 * 4 = 7680 bytes, and 200000 / 7680 rounds down to 26.
    EXPECT_EQ(bandRows(1920), 26);
    EXPECT_EQ(bandRows(3840), 13);
    // One row is already 200004 bytes, so the division gives 0. A band of no rows would never get
    // an upload forward, hence the minimum of 1.
    EXPECT_EQ(bandRows(50001), 1);
    EXPECT_EQ(bandRows(1), 50000);
}

TEST(Paint, ShowsTheDraggedPartBrightInsideAThreePixelOutline) {
    Rectangle screen{0, 0, 1920, 1080};
    PaintPlan plan = planPaint({100, 50}, {40, 80}, screen);
    EXPECT_EQ(plan.bright, (Rectangle{40, 50, 100, 80}));
    ASSERT_TRUE(plan.outline);
    // An OutlineBox is x, y, width and height of the line's middle. It runs from 38 to 38 + 63 =
    // 101, so a line three pixels wide covers columns 37 to 39 and 100 to 102 and leaves the
    // bright columns 40 to 99 untouched.
    EXPECT_EQ(*plan.outline, (OutlineBox{38, 48, 63, 33}));

    // Cut at the screen's edge.
    plan = planPaint({1900, 1000}, {2000, 1200}, screen);
    EXPECT_EQ(plan.bright, (Rectangle{1900, 1000, 1920, 1080}));

    // A purely vertical first motion: nothing bright and no outline.
    plan = planPaint({100, 50}, {100, 80}, screen);
    EXPECT_TRUE(plan.bright.empty());
    EXPECT_FALSE(plan.outline);
}

// A drag with the monitor it is cut to. The cut is in screen coordinates, the selection is
// relative to the cut's corner, and both are empty when the drag is too small.
struct CutCase {
    const char* name;
    Point start, current;
    Rectangle monitor;
    std::optional<Rectangle> cut, selection;
};

TEST(Finish, CutsTheDragToTheMonitorUnderItsCentre) {
    const Rectangle screen{0, 0, 3840, 1080};
    const Rectangle left{0, 0, 1920, 1080}, right{1920, 0, 3840, 1080};
    const CutCase cases[] = {
        {"across the boundary",
         {1800, 100},
         {2100, 200},
         right,
         right,
         Rectangle{0, 100, 180, 200}},
        {"upside down", {2100, 200}, {1800, 100}, right, right, Rectangle{0, 100, 180, 200}},
        {"inside the left", {10, 10}, {110, 60}, left, left, Rectangle{10, 10, 110, 60}},
        {"exactly 4 by 4", {10, 10}, {14, 14}, left, left, Rectangle{10, 10, 14, 14}},
        {"3 wide", {10, 10}, {13, 60}, left, std::nullopt, std::nullopt},
        {"3 high", {10, 10}, {60, 13}, left, std::nullopt, std::nullopt},
        {"whole screen", {0, 0}, {3840, 1080}, screen, screen, screen},
    };
    for (const auto& c : cases) {
        Rectangle drag = dragRect(c.start, c.current);
        // The monitor is handed in, not chosen here. Across the boundary, x 1800 to 2100 is
        // clipped to 1920 to 2100 and then shifted by 1920, giving 0 to 180. Both sides must be at
        // least 4 pixels.
        auto plan = planCut(drag, c.monitor, screen);
        ASSERT_EQ(plan.has_value(), c.cut.has_value()) << c.name;
        if (!plan) continue;
        EXPECT_EQ(plan->cut, *c.cut) << c.name;
        EXPECT_EQ(plan->selection, *c.selection) << c.name;
    }
    // The centre decides the monitor: x 1950 lies right of the boundary at 1920, although the drag
    // began on the left.
    EXPECT_EQ(centre(dragRect({1800, 100}, {2100, 200})), (Point{1950, 150}));
}

TEST(Finish, PicksTheFirstMonitorContainingThePoint) {
    const Rectangle screen{0, 0, 3840, 1080};
    // A MonitorArea is x, y, width and height, while the Rectangle returned holds edges: {1920, 0,
    // 1920, 1080} becomes {1920, 0, 3840, 1080}.
    const MonitorArea two[] = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
    EXPECT_EQ(monitorContaining(two, {1950, 150}, screen), (Rectangle{1920, 0, 3840, 1080}));
    // The last pixel of the left monitor. Right and bottom edges are exclusive, so x 1920 already
    // belongs to the next one.
    EXPECT_EQ(monitorContaining(two, {1919, 1079}, screen), (Rectangle{0, 0, 1920, 1080}));
    // A gap, or no monitors at all: the whole screen.
    const MonitorArea gap[] = {{0, 0, 1000, 1080}, {2000, 0, 1840, 1080}};
    EXPECT_EQ(monitorContaining(gap, {1500, 10}, screen), screen);
    EXPECT_EQ(monitorContaining({}, {10, 10}, screen), screen);
    // Overlapping (mirrored) monitors: the first listed wins.
    const MonitorArea mirrored[] = {{0, 0, 1920, 1080}, {0, 0, 1280, 720}};
    EXPECT_EQ(monitorContaining(mirrored, {10, 10}, screen), (Rectangle{0, 0, 1920, 1080}));
}

TEST(Finish, NamesTheApplicationByWmClass) {
    using namespace std::string_literals;
    // WM_CLASS holds the instance name and then the class name, each ended by a NUL. The s suffix
    // keeps the NULs in the string; a plain literal would stop at the first.
    EXPECT_EQ(wmClassName("xterm\0XTerm"s), "XTerm");
    EXPECT_EQ(wmClassName("xterm\0XTerm\0"s), "XTerm");
    EXPECT_EQ(wmClassName("solo"), "solo");
    EXPECT_EQ(wmClassName("\0"s), "");
    EXPECT_EQ(wmClassName(""), "");
}

TEST(Finish, GivesShotMdValidUtf8WhateverTheWindowHolds) {
    using namespace std::string_literals;
    // A Latin-1 byte is its own code point, so 0xE9 becomes U+00E9, two bytes in UTF-8.
    EXPECT_EQ(latin1ToUtf8("Caf\xe9 r\xe9sum\xe9"), "Café résumé");
    EXPECT_EQ(latin1ToUtf8("plain"), "plain");
    // U+FFFD in UTF-8. Each byte that is not part of a valid sequence gets one of its own, so a
    // surrogate's three bytes give three.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Grüße ✓ 𝄞", "Grüße ✓ 𝄞"},
        {"Caf\xe9", "Caf" + fffd},                       // Latin-1 claimed as UTF-8
        {"a\xC0\xAF", "a" + fffd + fffd},                // overlong '/'
        {"\xED\xA0\x80", fffd + fffd + fffd},           // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"end\xE2\x9C", "end" + fffd + fffd},            // cut short
    };
    for (const Case& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

TEST(Finish, KeepsWindowTextsOnOneLine) {
    using namespace std::string_literals;
    // Each control character becomes one space, with no merging: "\r\t" gives two, and so do DEL
    // and the NUL.
    EXPECT_EQ(singleLine("a\nb\r\tc\x7f\0d"s), "a b  c  d");
    // The dash contains the bytes 0x80 and 0x93, which must not be taken for control characters.
    EXPECT_EQ(singleLine("Grüße – ok"), "Grüße – ok");
    EXPECT_EQ(singleLine("\ttitle\n"), "title");
    // Spaces at the ends are trimmed after the replacement, so a text of nothing but line ends
    // comes out empty.
    EXPECT_EQ(singleLine("\n\n"), "");
}

}  // namespace
}  // namespace peekaroo::x11
