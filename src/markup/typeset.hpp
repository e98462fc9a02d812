// Text on the program's own pixels: fontconfig finds the desktop's sans font,
// FriBidi cuts a line where its direction changes, HarfBuzz shapes each
// stretch in any script and either direction, FreeType draws its glyphs.
// The four libraries run in a child process (fonts.cpp) that the first
// typesetter starts and the last one ends: HarfBuzz brings GLib, which can
// never be unloaded, so the resident program would otherwise keep it after
// its first marked-up shot. The child shapes the lines and sends each
// glyph's coverage once; the ink is blended here. Should the child fail,
// lines come back empty: notes are boxes without text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/picture.hpp"

namespace peekaroo::markup {

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
};

struct ShapedGlyph {
    unsigned int index = 0;     // in the face
    std::uint32_t cluster = 0;  // byte offset of its characters in the text
    int x = 0, y = 0;           // pen position of its origin, 26.6 fixed point
    int advance = 0;            // 26.6
    bool rightToLeft = false;   // of a stretch read right to left
};

struct ShapedLine {
    std::vector<ShapedGlyph> glyphs;  // in visual order, left to right
    int width = 0;                    // pixels
    bool rightToLeft = false;         // the line's own direction
    std::size_t bytes = 0;            // length of the text
};

class Typesetter {
public:
    // Opens the libraries and the desktop's sans font at `pixelSize`.
    static Result<std::unique_ptr<Typesetter>> open(int pixelSize);
    ~Typesetter();
    Typesetter(const Typesetter&) = delete;
    Typesetter& operator=(const Typesetter&) = delete;

    int ascent() const { return ascent_; }    // pixels above the baseline
    int descent() const { return descent_; }  // pixels below it
    int lineHeight() const { return ascent_ + descent_; }

    ShapedLine shape(std::string_view utf8);
    // Where a cursor before byte `offset` of the shaped text stands, in
    // pixels from the line's left end.
    static int cursorX(const ShapedLine& line, std::size_t offset);
    // Draws the line with its left end at x and its baseline at y, clipped
    // to `clip` and the picture.
    void draw(Picture& target, const ShapedLine& line, int x, int baseline, Colour ink,
              Rectangle clip);

    struct Impl;

private:
    explicit Typesetter(std::unique_ptr<Impl> state);
    std::unique_ptr<Impl> impl_;
    int ascent_ = 0, descent_ = 0;
};

// Whether the typesetting child runs now (for the tests of its end).
bool textLibrariesLoaded();

}  // namespace peekaroo::markup
