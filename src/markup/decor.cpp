/*
 * Turns the state of a markup (the spots, the one being dragged, the notes, the hint) into a list
 * of boxes and paints them into picture tiles. layout makes the list, refreshAreas compares it
 * with the one last drawn and returns what to paint again, and composeDecor paints one tile. Boxes
 * and spots share one coordinate system; subtracting the origin of a tile's area moves them into
 * that tile, so a tile may be cut anywhere. Rectangles are half open: x1 and y1 lie just outside.
 */
#include "markup/decor.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "render/render.hpp"

namespace peekaroo::markup {

namespace {

// Pixels at scale 1; each of these sizes goes through scaled before it is used.
constexpr int fieldPadding = 6;
constexpr int fieldGap = 4;  // between the outline and the field
constexpr int fieldMinWidth = 160;
constexpr int fieldMaxWidth = 480;
constexpr int hintPaddingX = 12;
constexpr int hintPaddingY = 6;
constexpr int hintFromBottom = 24;
constexpr int edgeMargin = 4;

constexpr std::uint8_t fieldBackground[4] = {24, 24, 28, 255};
constexpr std::uint8_t hintBackground[4] = {20, 20, 20, 255};
constexpr Colour white{255, 255, 255};
constexpr Colour noteInk{240, 240, 240};
constexpr Colour placeholderInk{150, 150, 155};
constexpr Colour warningInk{255, 190, 60};

// std::clamp must not be given a high below its low, which is what a box larger than its bounds
// leads to. The low edge then wins, so the box keeps its top left corner in view.
int clampInto(int value, int low, int high) {
    return high < low ? low : std::clamp(value, low, high);
}

// Slides the box without resizing it: one 100 wide at x 950, in bounds ending at 1000, moves to
// 900.
Rectangle moveInside(Rectangle r, Rectangle bounds) {
    int w = r.width(), h = r.height();
    int x = clampInto(r.x0, bounds.x0, bounds.x1 - w);
    int y = clampInto(r.y0, bounds.y0, bounds.y1 - h);
    return {x, y, x + w, y + h};
}

int digits(int number) {
    int n = 1;
    while (number >= 10) {
        number /= 10;
        ++n;
    }
    return n;
}

// The note field's box beside a spot: below it, else above it, else inside
// its lower edge; kept on the spot's monitor. Its badge above or below the
// spot stays between the two, never under the field.
Rectangle fieldRect(Rectangle spot, Rectangle badge, int textWidth, int lineHeight,
                    Rectangle monitor, double scale) {
    const int padding = scaled(fieldPadding, scale), gap = scaled(fieldGap, scale),
              margin = scaled(edgeMargin, scale), least = scaled(fieldMinWidth, scale);
    // At scale 1 a text 200 wide gives 200 + 12 + 2 = 214; short texts get 160 and long ones 480.
    // The inner max keeps the upper limit from falling below the lower one.
    int width = std::clamp(textWidth + 2 * padding + 2 * scaled(1, scale), least,
                           std::max(least, scaled(fieldMaxWidth, scale)));
    // A narrow monitor overrides even the least width, down to 1 pixel.
    width = std::min(width, std::max(1, monitor.width() - 2 * margin));
    int height = lineHeight + 2 * padding;
    const int bottom = spot.y1 + overlayOutline, top = spot.y0 - overlayOutline;
    int x0 = spot.x0 - overlayOutline;
    int y0 = (badge.y0 >= bottom ? badge.y1 : bottom) + gap;
    if (y0 + height > monitor.y1 - margin) {
        y0 = (badge.y1 <= top ? badge.y0 : top) - gap - height;
        if (y0 < monitor.y0 + margin) y0 = spot.y1 - gap - height;
    }
    // On a tiny monitor the margins can leave nothing, and the whole monitor is then the bounds.
    return moveInside({x0, y0, x0 + width, y0 + height},
                      monitor.grow(-margin).empty() ? monitor : monitor.grow(-margin));
}

// How far the text of a field is moved left so that the cursor stays inside.
int textShift(const ShapedLine& line, std::size_t cursor, int inner, int caret) {
    // With the cursor at 500, an inner width of 300 and a caret of 1, the text moves left by 202,
    // which puts the cursor at 298. A cursor that fits gives 0.
    int at = Typesetter::cursorX(line, cursor);
    return std::max(0, at - inner + 2 * caret);
}

// A key to tell a changed field by, not text to draw. The cursor is part of it while editing, so
// moving the cursor alone changes the key, as does opening or closing the field.
std::string fieldContent(const Spot& s, bool editing) {
    std::string content = s.note.text();
    content += '\0';
    content += editing ? std::to_string(s.note.cursor()) : "closed";
    return content;
}

std::string rectText(Rectangle r) {
    return std::to_string(r.x0) + ',' + std::to_string(r.y0) + ',' + std::to_string(r.x1) + ',' +
           std::to_string(r.y1);
}

Rectangle translated(Rectangle r, Rectangle area) {
    return {r.x0 - area.x0, r.y0 - area.y0, r.x1 - area.x0, r.y1 - area.y0};
}

}  // namespace

std::string askedHint(std::string_view client, std::string_view question, std::string_view hint,
                      std::size_t longest) {
    std::string line(client.empty() ? "An agent" : client);
    line += " asks: ";
    // Line ends and tabs of the question become spaces, runs of them one:
    // the hint is one line.
    std::string asked;
    for (char c : question) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (space) {
            // Needs a character before it, so blanks at the start vanish as well.
            if (!asked.empty() && asked.back() != ' ') asked += ' ';
        } else {
            asked += c;
        }
    }
    while (!asked.empty() && asked.back() == ' ') asked.pop_back();
    // The limit counts bytes, after the blanks were folded, and the ellipsis comes on top of it.
    // With a limit of 4, "abcé" is five bytes; byte 4 is the second half of é, so the cut steps
    // back to 3 and leaves "abc" and the ellipsis.
    if (asked.size() > longest) {
        // Cut on a character's first byte, not inside a UTF-8 sequence.
        std::size_t cut = longest;
        while (cut > 0 && (static_cast<unsigned char>(asked[cut]) & 0xC0) == 0x80) --cut;
        asked.resize(cut);
        asked += "\u2026";
    }
    line += asked;
    line += " \u00B7 ";
    line += hint;
    return line;
}

HintLine hintFor(const SpotList& spots, bool refused) {
    // Tested first, so a refusal shows its warning even while a note is being typed.
    if (refused) return {hintRefused, true};
    if (spots.editing()) return {hintTyping, false};
    return {spots.empty() ? hintStart : hintMore, false};
}

// Nothing shrinks at scales of 1 or below. Above 1, 4 at 1.5 gives 6, and the result is at least
// 1, even for an input of 0.
int scaled(int pixels, double scale) {
    if (scale <= 1) return pixels;
    return std::max(1, int(std::lround(pixels * scale)));
}

Rectangle badgeRect(Rectangle spot, int number, Rectangle bounds, int gap, double scale) {
    // At scale 1, number 7 gets 20 pixels and number 12 gets 28.
    const int width = scaled(12 + 8 * digits(number), scale);
    const int height = scaled(badgeHeight, scale);
    const Rectangle framed = spot.grow(gap);
    // Each place may slide along its side to stay in bounds; it is taken
    // when it then still clears the spot and its outline.
    const Rectangle places[] = {
        {framed.x0, framed.y0 - height, framed.x0 + width, framed.y0},  // above
        {framed.x0 - width, framed.y0, framed.x0, framed.y0 + height},  // to the left
        {framed.x0, framed.y1, framed.x0 + width, framed.y1 + height},  // below
        {framed.x1, framed.y0, framed.x1 + width, framed.y0 + height},  // to the right
    };
    // Tried in order of preference. For a spot touching the top of the bounds, the place above
    // slides down onto the spot and is refused, so the left is tried next.
    for (Rectangle place : places) {
        Rectangle moved = moveInside(place, bounds);
        if (bounds.intersect(moved) == moved && moved.intersect(framed).empty()) return moved;
    }
    // A spot that leaves no room round it (one filling its screen) still
    // needs its number, which its note refers to: its own corner is all
    // that is left.
    return moveInside({spot.x0, spot.y0, spot.x0 + width, spot.y0 + height}, bounds);
}

// Clipped to the target, so callers may pass boxes that reach past the tile or miss it. Pixels are
// replaced, alpha included, not blended.
void fill(Picture& target, Rectangle area, Rectangle box, const std::uint8_t rgba[4]) {
    Rectangle r = translated(box, area).intersect(target.rect());
    if (r.empty()) return;
    for (int y = r.y0; y < r.y1; ++y) {
        std::uint8_t* p = target.row(y) + std::size_t(r.x0) * 4;
        for (int x = r.x0; x < r.x1; ++x, p += 4) std::copy_n(rgba, 4, p);
    }
}

// Paints four bands around r and leaves r itself untouched. The top and bottom bands take the
// corners, so the bands do not overlap.
void outlineIn(Picture& target, Rectangle area, Rectangle r, int width) {
    Rectangle grown = r.grow(width);
    for (Rectangle band :
         {Rectangle{grown.x0, grown.y0, grown.x1, r.y0},
          Rectangle{grown.x0, r.y1, grown.x1, grown.y1}, Rectangle{grown.x0, r.y0, r.x0, r.y1},
          Rectangle{r.x1, r.y0, grown.x1, r.y1}})
        fill(target, area, band, outlineColour);
}

void drawBadge(Picture& target, Rectangle area, Rectangle badge, int number, Typesetter* numbers) {
    fill(target, area, badge, outlineColour);
    // Without a typesetter the badge stays a plain box.
    if (!numbers) return;
    ShapedLine line = numbers->shape(std::to_string(number));
    Rectangle local = translated(badge, area);
    int x = local.x0 + (local.width() - line.width) / 2;
    // Centres ascent and descent together: height 20, ascent 11 and descent 3 put the baseline 14
    // below the top, with 3 pixels free above and below the text.
    int baseline = local.y0 + (local.height() + numbers->ascent() - numbers->descent()) / 2;
    numbers->draw(target, line, x, baseline, white, local);
}

std::vector<DecorItem> layout(const Scene& s, Typesetter* notes, Typesetter* numbers,
                              Rectangle bounds) {
    std::vector<DecorItem> items;
    const auto& spots = s.spots->spots();
    std::optional<std::size_t> editing = s.spots->editing();
    Rectangle monitor = s.spots->monitor().value_or(bounds);
    // Serves both the badge item and the note field, so fieldRect avoids the very place where the
    // badge is drawn.
    auto badgeOf = [&](std::size_t i, Rectangle rect) {
        return badgeRect(rect, int(i) + 1, bounds, overlayOutline, s.scale);
    };
    auto addSpot = [&](std::size_t i, Rectangle rect) {
        items.push_back({DecorKind::spot, i, rect.grow(overlayOutline), rectText(rect)});
        items.push_back({DecorKind::badge, i, badgeOf(i, rect), std::to_string(i + 1)});
    };
    for (std::size_t i = 0; i < spots.size(); ++i) addSpot(i, spots[i].rect);
    // The dragged spot takes the index after the last finished one, by which refreshAreas
    // recognises it. It gets no note field, since the loop below covers finished spots only.
    if (s.dragging && !s.dragging->empty()) addSpot(spots.size(), *s.dragging);
    (void)numbers;
    // Fields and hint are sized by their shaped text, so without this typesetter only outlines and
    // badges are laid out.
    if (!notes) return items;
    for (std::size_t i = 0; i < spots.size(); ++i) {
        // An empty optional equals no index, so no field is open when nothing is being edited.
        bool open = editing == i;
        if (!open && spots[i].note.text().empty()) continue;
        std::string_view shown =
            spots[i].note.text().empty() ? notePlaceholder : spots[i].note.text();
        int width = notes->shape(shown).width;
        items.push_back({DecorKind::field, i,
                         fieldRect(spots[i].rect, badgeOf(i, spots[i].rect), width,
                                   notes->lineHeight(), monitor, s.scale),
                         fieldContent(spots[i], open)});
    }
    ShapedLine hint = notes->shape(s.hint);
    int width = hint.width + 2 * scaled(hintPaddingX, s.scale);
    int height = notes->lineHeight() + 2 * scaled(hintPaddingY, s.scale);
    int x0 = s.hintArea.x0 + (s.hintArea.width() - width) / 2;
    int y0 = s.hintArea.y1 - scaled(hintFromBottom, s.scale) - height;
    // The added mark makes the key differ when only the hint's colour changes. A hint too wide for
    // its area starts at the left edge, so its beginning stays readable.
    items.push_back({DecorKind::hint, 0, moveInside({x0, y0, x0 + width, y0 + height}, s.hintArea),
                     std::string(s.hint) + (s.hintWarns ? "!" : "")});
    return items;
}

// Items are paired by kind and index. One that moved gives its old and its new box, one that
// changed within the same box gives it once, and one that appeared or vanished gives its single
// box. The boxes may overlap.
std::vector<Rectangle> changedBoxes(const std::vector<DecorItem>& before,
                                    const std::vector<DecorItem>& after) {
    std::vector<Rectangle> boxes;
    auto same = [](const DecorItem& a, const DecorItem& b) {
        return a.kind == b.kind && a.index == b.index;
    };
    for (const DecorItem& b : before) {
        auto match = std::ranges::find_if(after, [&](const DecorItem& a) { return same(a, b); });
        if (match == after.end() || !(*match == b)) boxes.push_back(b.box);
    }
    for (const DecorItem& a : after) {
        auto match = std::ranges::find_if(before, [&](const DecorItem& b) { return same(a, b); });
        // An item that changed in place is drawn once.
        if (match == before.end() || (!(*match == a) && match->box != a.box))
            boxes.push_back(a.box);
    }
    return boxes;
}

// Returns up to four pieces that do not overlap. Taking 40,40 to 60,60 out of 0,0 to 100,100
// leaves full-width bands 40 high above and below, and pieces 40 wide and 20 high at the sides.
std::vector<Rectangle> subtract(Rectangle a, Rectangle b) {
    if (a.empty()) return {};
    Rectangle i = a.intersect(b);
    if (i.empty()) return {a};
    std::vector<Rectangle> parts;
    for (Rectangle r : {Rectangle{a.x0, a.y0, a.x1, i.y0}, Rectangle{a.x0, i.y1, a.x1, a.y1},
                        Rectangle{a.x0, i.y0, i.x0, i.y1}, Rectangle{i.x1, i.y0, a.x1, i.y1}})
        if (!r.empty()) parts.push_back(r);
    return parts;
}

// A selection that grows from 100 to 110 wide gives the new strip of 10 and what the old outline
// left outside it, not the whole selection. The new outline is not included; refreshAreas adds it.
std::vector<Rectangle> changedAreas(Rectangle before, Rectangle after, Rectangle bounds) {
    std::vector<Rectangle> areas = subtract(before, after);
    for (Rectangle r : subtract(after, before)) areas.push_back(r);
    // The 3-pixel outline lies just outside the selection it framed; where
    // the new selection covers it, it is drawn again as part of that.
    for (Rectangle band : subtract(before.grow(3).intersect(bounds), before))
        for (Rectangle r : subtract(band, after)) areas.push_back(r);
    return areas;
}

// Takes the new state as drawn before it returns, so the caller must paint each returned area: the
// next call compares against this state and would not report the change again.
std::vector<Rectangle> refreshAreas(DrawnOverlay& drawn, const Scene& s, Typesetter* notes,
                                    Typesetter* numbers, Rectangle bounds) {
    std::vector<DecorItem> now = layout(s, notes, numbers, bounds);
    // The spot being dragged is drawn again by what its motion changed, not
    // by its whole box.
    std::size_t dragIndex = s.spots->spots().size();
    // Only the dragged outline is left out; its badge is still compared as a whole. Once the drag
    // has become a finished spot, the count is one higher, so the old item pairs with that spot
    // and is unchanged if the rectangle is.
    auto isDrag = [&](const DecorItem& i) {
        return i.kind == DecorKind::spot && i.index == dragIndex;
    };
    auto withoutDrag = [&](std::vector<DecorItem> items) {
        std::erase_if(items, isDrag);
        return items;
    };
    std::vector<Rectangle> areas = changedBoxes(withoutDrag(drawn.items), withoutDrag(now));
    std::optional<Rectangle> drag = s.dragging && !s.dragging->empty() ? s.dragging : std::nullopt;
    if (drag != drawn.drag) {
        // A missing side counts as an empty rectangle, so the first step of a drag repaints the
        // whole new selection and its end the whole old one with its outline.
        Rectangle before = drawn.drag.value_or(Rectangle{});
        Rectangle after = drag.value_or(Rectangle{});
        for (Rectangle r : changedAreas(before, after, bounds)) areas.push_back(r);
        if (drag)
            for (Rectangle r : subtract(after.grow(overlayOutline), after)) areas.push_back(r);
    }
    // withoutDrag worked on copies, so the list is still complete here, dragged spot included.
    drawn.items = std::move(now);
    drawn.drag = drag;
    return areas;
}

void dimOutside(Picture& tile, const std::vector<Rectangle>& lit, int percent) {
    std::array<std::uint8_t, 256> dimmed{};
    // At 82 percent 255 becomes 209 and 100 becomes 82. The percentage must stay within 0 to 100,
    // or bright values would no longer fit a byte.
    for (int v = 0; v < 256; ++v) dimmed[std::size_t(v)] = std::uint8_t(v * percent / 100);
    std::vector<std::pair<int, int>> runs;
    for (int y = 0; y < tile.height; ++y) {
        runs.clear();
        for (const Rectangle& r : lit)
            if (r.y0 <= y && y < r.y1 && r.x0 < tile.width && r.x1 > 0)
                runs.emplace_back(std::max(r.x0, 0), std::min(r.x1, tile.width));
        // Sorted by left edge, the spans need one pass even where they overlap: 10 to 50 and 30 to
        // 80 in a row of 100 dim only 0 to 10 and 80 to 100.
        std::ranges::sort(runs);
        std::uint8_t* row = tile.row(y);
        int x = 0;
        // Moves x along as it goes, and leaves the fourth byte, alpha, alone.
        auto dimTo = [&](int end) {
            for (std::uint8_t* p = row + 4 * x; x < end; ++x, p += 4) {
                p[0] = dimmed[p[0]];
                p[1] = dimmed[p[1]];
                p[2] = dimmed[p[2]];
            }
        };
        for (const auto& [from, to] : runs) {
            if (from > x) dimTo(from);
            // A span inside an earlier one must not pull x back, or lit pixels already passed
            // would be dimmed.
            x = std::max(x, to);
        }
        dimTo(tile.width);
    }
}

// The tile must arrive with the undimmed picture, since dimming works on the pixels it finds and a
// second run would darken them again. The items must come from layout for the same scene, because
// their indexes are used on its spots unchecked.
void composeDecor(Picture& tile, Rectangle area, const Scene& s, const std::vector<DecorItem>& items,
             Typesetter* notes, Typesetter* numbers) {
    const auto& spots = s.spots->spots();
    std::vector<Rectangle> bright;
    for (const Spot& sp : spots) bright.push_back(translated(sp.rect, area));
    if (s.dragging && !s.dragging->empty()) bright.push_back(translated(*s.dragging, area));
    dimOutside(tile, bright, 82);
    auto overlaps = [&](Rectangle box) { return !box.intersect(area).empty(); };
    for (const DecorItem& item : items) {
        if (item.kind != DecorKind::spot || !overlaps(item.box)) continue;
        // layout grew the box by the outline, so shrinking it gives back the spot's own rectangle.
        outlineIn(tile, area, item.box.grow(-overlayOutline), overlayOutline);
    }
    // A pass of its own after all outlines, so that a later spot's outline cannot cross an earlier
    // spot's badge.
    for (const DecorItem& item : items) {
        if (item.kind != DecorKind::badge || !overlaps(item.box)) continue;
        drawBadge(tile, area, item.box, int(item.index) + 1, numbers);
    }
    if (!notes) return;
    std::optional<std::size_t> editing = s.spots->editing();
    const int padding = scaled(fieldPadding, s.scale), line = scaled(1, s.scale);
    for (const DecorItem& item : items) {
        if (!overlaps(item.box)) continue;
        Rectangle local = translated(item.box, area);
        if (item.kind == DecorKind::field) {
            const Spot& sp = spots[item.index];
            fill(tile, area, item.box, fieldBackground);
            // A thin line of the outline's colour ties the field to its spot.
            outlineIn(tile, area, item.box.grow(-line), line);
            bool open = editing == item.index;
            bool empty = sp.note.text().empty();
            ShapedLine text = notes->shape(empty ? notePlaceholder : sp.note.text());
            // At scale 1 this takes 5 pixels off each side, so a 200 wide text in its field of 214
            // has 204: room for the caret at its end without any shift.
            Rectangle inner = local.grow(-padding + line);
            int innerWidth = inner.width();
            int shift = empty ? 0 : textShift(text, sp.note.cursor(), innerWidth, line);
            int x = inner.x0 - shift;
            // Right-to-left text that fits begins at the right edge; a longer one is placed by the
            // shift.
            if (text.rightToLeft && text.width < innerWidth) x = inner.x1 - text.width;
            int baseline = local.y0 + padding + notes->ascent();
            notes->draw(tile, text, x, baseline, empty ? placeholderInk : noteInk, inner);
            if (open) {
                int cx = empty ? inner.x0 : x + Typesetter::cursorX(text, sp.note.cursor());
                // Stops one caret width before the right edge, so the caret is drawn whole.
                cx = std::clamp(cx, inner.x0, inner.x1 - line);
                const std::uint8_t caret[4] = {255, 255, 255, 255};
                Rectangle bar{cx, local.y0 + padding - line, cx + line,
                              local.y1 - padding + line};
                // The bar is already in tile coordinates, so an area starting at 0,0 keeps fill
                // from moving it again.
                fill(tile, Rectangle{0, 0, tile.width, tile.height}, bar, caret);
            }
        } else if (item.kind == DecorKind::hint) {
            fill(tile, area, item.box, hintBackground);
            ShapedLine text = notes->shape(s.hint);
            notes->draw(tile, text, local.x0 + scaled(hintPaddingX, s.scale),
                        local.y0 + scaled(hintPaddingY, s.scale) + notes->ascent(),
                        s.hintWarns ? warningInk : noteInk, local);
        }
    }
}

}  // namespace peekaroo::markup
