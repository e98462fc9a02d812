// What a marked-up shot draws over the frozen screen and into its pictures:
// the number badge of each spot, the note field beside it, and the one-line
// hint. The boxes are plain geometry; the drawing uses a typesetter when one
// could be opened and draws boxes without text when none could.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/picture.hpp"
#include "markup/spots.hpp"
#include "markup/typeset.hpp"

namespace peekaroo::markup {

inline constexpr int badgeHeight = 20;
inline constexpr int noteTextSize = 15;  // pixels
inline constexpr int badgeTextSize = 13;

// The outline round a spot on the overlay and in the close-ups. It keeps
// its width in pixels at every scale, as the single-spot overlay's does.
inline constexpr int overlayOutline = 3;

// A length of the badges, fields and hint, given for scale 1, on a picture
// of `scale` pixels per logical unit: an overlay on a screen of finer pixels
// draws them that much larger, so that they look the same size; the written
// pictures are at scale 1.
int scaled(int pixels, double scale);

// The badge of spot `number` (from 1), always inside `bounds` and clear of
// the spot and its outline (`gap` wide), so that it hides nothing that was
// pointed at: just above the outline at the spot's top-left corner; else to
// the left of that corner; else below the bottom-left corner; else to the
// right of the top-right corner; the first with room. Only a spot that
// leaves no room on any side gets it inside its top-left corner.
Rectangle badgeRect(Rectangle spot, int number, Rectangle bounds, int gap, double scale = 1);

// Fills the badge and writes the number into it.
void drawBadge(Picture& target, Rectangle targetArea, Rectangle badge, int number,
               Typesetter* numbers);

// The texts of the hint line.
inline constexpr std::string_view hintStart =
    "Drag to mark \u00B7 type a note \u00B7 Enter to finish \u00B7 Esc to undo";
inline constexpr std::string_view hintTyping =
    "Type a note \u00B7 Enter to close it \u00B7 Esc to drop the spot";
inline constexpr std::string_view hintMore =
    "Drag to mark another \u00B7 Enter or right-click to finish \u00B7 Esc to undo";
inline constexpr std::string_view hintRefused =
    "All spots go on the screen of spot 1 \u00B7 drag there";
inline constexpr std::string_view notePlaceholder = "Type a note (optional)";
inline constexpr std::string_view hintAsked = "Drag over it \u00B7 Esc to decline";

// The hint line of a shot an agent asked for: who asks, the question on one
// line (cut with an ellipsis past `longest` characters), then `hint`, what
// the person can do.
std::string askedHint(std::string_view client, std::string_view question, std::string_view hint,
                      std::size_t longest = 160);

// The hint line as shown: its text, and whether it warns.
struct HintLine {
    std::string_view text = hintStart;
    bool warns = false;
};
// The hint that fits what the user can do now with `spots`; a drag begun
// off the first spot's screen is told instead (`refused`) until the next
// change.
HintLine hintFor(const SpotList& spots, bool refused = false);

enum class DecorKind { spot, badge, field, hint };

// One thing drawn on the overlay, with what it shows: two items of the same
// kind and index that differ in box or content are repainted.
struct DecorItem {
    DecorKind kind;
    std::size_t index = 0;
    Rectangle box;  // everything it covers, outline included
    std::string content;
    bool operator==(const DecorItem&) const = default;
};

// The overlay's state, as far as drawing goes.
struct Scene {
    const SpotList* spots = nullptr;
    std::optional<Rectangle> dragging;  // the spot being dragged, cut to its monitor
    Rectangle hintArea;                 // the monitor the hint sits on
    std::string hint = std::string(hintStart);
    bool hintWarns = false;
    double scale = 1;  // pixels per logical unit; the typesetters are opened for it
};

// Everything drawn over the dimmed picture. Fields and the hint need the
// typesetter for their size; without it they are left out.
std::vector<DecorItem> layout(const Scene& s, Typesetter* notes, Typesetter* numbers,
                              Rectangle bounds);

// The areas a repaint from `before` to `after` must draw again.
std::vector<Rectangle> changedBoxes(const std::vector<DecorItem>& before,
                                    const std::vector<DecorItem>& after);

// Every pixel of `tile` outside the `lit` rectangles at `percent` of its
// value, a row's runs between them at a time: a drag redraws its strips at
// every motion, and asking each pixel which rectangle holds it cost more
// than the rest of the drawing.
void dimOutside(Picture& tile, const std::vector<Rectangle>& lit, int percent);

// `a` without `b`: up to four rectangles.
std::vector<Rectangle> subtract(Rectangle a, Rectangle b);

// What a repaint from `before` to `after` (the bright selections) must
// draw again: where the two differ, and the outline round `before`.
std::vector<Rectangle> changedAreas(Rectangle before, Rectangle after, Rectangle bounds);

// What an overlay shows now, as far as a repaint must know.
struct DrawnOverlay {
    std::vector<DecorItem> items;
    std::optional<Rectangle> drag;  // the spot being dragged, when not empty
};

// The areas to draw again to go from `drawn` to the scene `s`, which
// `drawn` then describes: a keystroke in a note costs its field, a drag
// motion what the motion changed.
std::vector<Rectangle> refreshAreas(DrawnOverlay& drawn, const Scene& s, Typesetter* notes,
                                    Typesetter* numbers, Rectangle bounds);

// Draws `area` of the overlay into `tile`, which covers `area` and holds the
// frozen screen's pixels there undimmed: dims what lies outside every spot,
// then draws the outlines, badges, note fields and the hint.
void composeDecor(Picture& tile, Rectangle area, const Scene& s, const std::vector<DecorItem>& items,
             Typesetter* notes, Typesetter* numbers);

// Fills `box` (in the coordinates of `area`, which `target` covers) with an
// opaque colour, clipped.
void fill(Picture& target, Rectangle area, Rectangle box, const std::uint8_t rgba[4]);

// The outline of `width` lying just outside `r`, clipped to the picture.
void outlineIn(Picture& target, Rectangle area, Rectangle r, int width);

}  // namespace peekaroo::markup
