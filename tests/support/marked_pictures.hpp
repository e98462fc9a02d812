// The pictures of a marked-up shot, and the overlay that shows its spots,
// checked pixel by pixel against the frozen screen they came from: the spots
// bright, an outline round each, dimmed elsewhere, each number badge checked
// by its box. Shared by the X11 and the Wayland tests.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using Colour = std::array<int, 3>;  // red, green, blue

inline constexpr Colour markRed = {255, 45, 85};
inline constexpr Colour markWhite = {255, 255, 255};
// Behind a note field's text (which a one-pixel ring of the red surrounds),
// and behind the hint's.
inline constexpr Colour fieldBackground = {24, 24, 28};
inline constexpr Colour hintBackground = {20, 20, 20};

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const Box&) const = default;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    Box grow(int n) const { return {x0 - n, y0 - n, x1 + n, y1 + n}; }
    Box cut(int w, int h) const;
};

// A picture's pixel (x, y).
using PixelAt = std::function<Colour(int x, int y)>;

struct SeenPicture {
    std::string name;  // for the messages
    int width = 0, height = 0;
    PixelAt at;
};

// Where the number badge of spot `number` sits in a picture covering
// `bounds`: 20 pixels high, 12 plus 8 a digit wide (on an overlay of `scale`
// pixels per logical unit that many times larger, rounded), clear of the
// spot and its outline `frame` wide: just above the outline at the spot's
// top-left corner, else left of that corner, else below the bottom-left
// corner, else right of the top-right one, the first that fits in `bounds`
// once slid along its side; inside the top-left corner when none does.
Box badgeBox(Box spot, int number, int frame, Box bounds, double scale = 1);

// A length of the overlay's badges, fields and hint at scale 1, at `scale`.
int scaledLength(int pixels, double scale);

// The part of a screen `w` x `h` a close-up of `focus` shows.
Box closeUpArea(Box focus, int w, int h);

struct MarkedScene {
    std::vector<Box> spots;  // on the screen
    std::vector<int> numbers;
    int frame = 0;      // the outline's width
    int keep = 100;     // per cent of the colour kept outside the spots
    std::vector<Box> skipped;  // drawn over by something else (a note field, the hint)
    // When not empty, only the pixels inside these are compared (the
    // screen may have changed elsewhere since it was taken).
    std::vector<Box> only;
    double scale = 1;  // of the badges: an overlay's pixels per logical unit
};

// What in `seen` is not as expectMarked wants it, at most `most` lines:
// the first five pixels wrong, their count, and the badges that are not right.
std::vector<std::string> markedMismatches(const SeenPicture& seen, const PixelAt& screen, Box area,
                                          const MarkedScene& scene, std::size_t most = 10);

// `seen` shows the part `area` of `screen` marked up as `scene` says; every
// badge mostly the outline's red with some white in it (its number).
void expectMarked(const SeenPicture& seen, const PixelAt& screen, Box area,
                  const MarkedScene& scene);

// The box of the area of `colour` that holds `seed`, grown by `ring` (a note
// field's outline); empty when `seed` is not of that colour.
Box colourArea(const PixelAt& at, int w, int h, std::pair<int, int> seed, Colour colour,
               int ring);

}  // namespace testing_support
