/*
 * Makes the pictures and the text of a shot with numbered spots. markedShot draws nothing itself:
 * it fills a ShotContent with callbacks that run fullMarked and closeUp later. The callbacks for
 * full.png and the single close-ups leave their sizes and regions in one shared record, which the
 * text callback reads, so it must run after them. The source picture and the typesetter are only
 * borrowed and have to outlive the callbacks. At least one spot is needed, since the box round all
 * spots starts from the first.
 */
#include "markup/shot.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/paths.hpp"
#include "markup/decor.hpp"
#include "render/render.hpp"
#include "render/scale.hpp"
#include "store/store.hpp"

namespace peekaroo::markup {

namespace {

// Frames are drawn after shrinking and keep their thickness at any scale; the margin is taken in
// the unshrunk picture and shrinks with it.
constexpr int fullFrame = 4;
constexpr int cropFrame = 3;
constexpr int minimumMargin = 40;

// Outlines first, then the badges, so that no outline runs over a number.
void markSpots(Picture& p, const std::vector<Rectangle>& regions,
               const std::vector<std::size_t>& numbersOf, int frame, Typesetter* numbers) {
    for (const Rectangle& r : regions) outline(p, r, frame);
    // regions[i] belongs to spot numbersOf[i], counted from 0: a close-up of the third spot alone
    // passes {2} and gets badge 3.
    for (std::size_t i = 0; i < regions.size(); ++i)
        drawBadge(p, p.rect(), badgeRect(regions[i], int(numbersOf[i]) + 1, p.rect(), frame),
                  int(numbersOf[i]) + 1, numbers);
}

// A picture's size and where the spots lie in it.
struct Measured {
    std::vector<Rectangle> regions;
    int width = 0, height = 0;
};

std::string regionLine(std::string_view in, Rectangle r, const Measured& p) {
    char text[200];
    // Six ints of at most 11 characters and the fixed text stay well below 200, so n is the true
    // length and does not run past the buffer.
    int n = std::snprintf(text, sizeof text, "x %d, y %d, w %d, h %d of %dx%d", r.x0, r.y0,
                          r.width(), r.height(), p.width, p.height);
    return "- Region in " + std::string(in) + " (pixels): " + std::string(text, std::size_t(n));
}

// The lines after the usual ones: an opening line, then for each spot
// "## Spot N" with the regions, the close-up's path and the note, every line
// of which is quoted. One text for the opening and one for each spot.
std::vector<std::string> spotSections(std::string_view folder, const std::vector<MarkedSpot>& spots,
                                      const Measured& whole,
                                      const std::vector<Measured>& closeUps) {
    // line() writes to the last text, so adding an empty one starts the next section. The result
    // has one text more than there are spots.
    std::vector<std::string> texts(1);
    auto line = [&texts](std::string_view a, std::string_view b = {}) {
        texts.back() += a;
        texts.back() += b;
        texts.back() += "\r\n";
    };
    line("");
    line("The user marked " + std::to_string(spots.size()) +
         (spots.size() == 1 ? " spot" : " spots") +
         ", numbered in the pictures. crop.png shows them all; each has its own close-up below.");
    for (std::size_t i = 0; i < spots.size(); ++i) {
        texts.emplace_back();
        // Has to match the name markedShot gives the same picture.
        std::string name = "crop-" + std::to_string(i + 1) + ".png";
        line("");
        line("## Spot " + std::to_string(i + 1));
        line("- Close-up: ", joinPath({folder, name}));
        line(regionLine("full.png", whole.regions[i], whole));
        // Each of these close-ups was made with one marked spot, so its only region is at 0.
        line(regionLine(name, closeUps[i].regions[0], closeUps[i]));
        if (!spots[i].appName.empty()) line("- App: ", spots[i].appName);
        if (!spots[i].windowTitle.empty()) line("- Window: ", spots[i].windowTitle);
        if (spots[i].note.empty()) {
            line("- Note: none");
        } else {
            line("- Note, as the user typed it:");
            texts.back() += quotedNote(spots[i].note);
        }
    }
    return texts;
}

}  // namespace

MarkedPicture fullMarked(const Picture& picture, const std::vector<Rectangle>& spots,
                         Typesetter* numbers) {
    ShrunkPicture shrunk = shrink(picture);
    MarkedPicture result;
    for (const Rectangle& s : spots)
        result.regions.push_back(
            detail::scaleRectangle(s, shrunk.scale).intersect(shrunk.picture.rect()));
    // Comes before the marks, or the parts of outlines and badges outside the spots would be
    // dimmed too.
    dimOutside(shrunk.picture, result.regions, 65);
    std::vector<std::size_t> order(spots.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    markSpots(shrunk.picture, result.regions, order, fullFrame, numbers);
    result.picture = std::move(shrunk.picture);
    return result;
}

MarkedPicture closeUp(const Picture& picture, Rectangle focus, const std::vector<Rectangle>& spots,
                      const std::vector<std::size_t>& marked, Typesetter* numbers) {
    // 64 bits, so that the multiplication by 15 cannot overflow.
    const std::int64_t longer = std::max(focus.width(), focus.height());
    // 15% of the longer side, at least 40: a focus of 400x200 gets 60 on each side, one of 100x50
    // gets 40 instead of 15. The picture's edge may cut this shorter.
    const int margin = std::max(int(longer * 15 / 100), minimumMargin);
    const Rectangle area = focus.grow(margin).intersect(picture.rect());
    ShrunkPicture shrunk = shrink(picture.part(area));
    MarkedPicture result;
    for (std::size_t i : marked) {
        Rectangle s = spots[i];
        // From the whole picture to the cut-out, and then to its shrunk size: with area.x0 at 440
        // a spot at x 500 lands at 60 before scaling.
        Rectangle moved{s.x0 - area.x0, s.y0 - area.y0, s.x1 - area.x0, s.y1 - area.y0};
        result.regions.push_back(detail::scaleRectangle(moved, shrunk.scale));
    }
    markSpots(shrunk.picture, result.regions, marked, cropFrame, numbers);
    result.picture = std::move(shrunk.picture);
    return result;
}

std::string quotedNote(std::string_view note) {
    std::string out;
    std::size_t start = 0;
    auto emit = [&](std::size_t end) {
        out += "> ";
        out += note.substr(start, end - start);
        out += "\r\n";
    };
    for (std::size_t i = 0; i < note.size(); ++i) {
        // Every kind of line break starts a new quoted line, so none can
        // begin a line of its own.
        std::size_t length = 0;
        if (note[i] == '\n' || note[i] == '\r' || note[i] == '\v' || note[i] == '\f')
            length = (note[i] == '\r' && i + 1 < note.size() && note[i + 1] == '\n') ? 2 : 1;
        else if (note.substr(i, 2) == "\xC2\x85")
            length = 2;
        else if (note.substr(i, 3) == "\xE2\x80\xA8" || note.substr(i, 3) == "\xE2\x80\xA9")
            length = 3;
        if (length == 0) continue;
        emit(i);
        start = i + length;
        // The loop itself adds the last one. In a, CR, LF, b the break at 1 has length 2: a is
        // emitted, start becomes 3 and the loop goes on at b.
        i += length - 1;
    }
    // The rest after the last break, even if empty: a note ending in a break gets a bare quoted
    // line at its end.
    emit(note.size());
    return out;
}

ShotContent markedShot(const Picture& picture, const std::vector<MarkedSpot>& spots,
                       WallTime shotTime, std::string_view note, Typesetter* numbers) {
    std::vector<Rectangle> rects;
    for (const MarkedSpot& s : spots) rects.push_back(s.selection);
    std::vector<std::size_t> all(rects.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;

    // What the text says of the pictures, found as they are made: the text
    // is asked for once they are written.
    struct Measures {
        Measured whole;
        std::vector<Measured> closeUps;
    };
    // Owned by the callbacks together, as they run after this function has returned.
    auto found = std::make_shared<Measures>();
    found->closeUps.resize(rects.size());
    auto measure = [](const MarkedPicture& p) {
        return Measured{p.regions, p.picture.width, p.picture.height};
    };

    ShotContent content;
    content.time = shotTime;
    // One typesetting child draws every badge: the pictures are made one
    // after the other.
    content.firstBeside = false;
    content.closeUps = unsigned(rects.size());
    content.pictures.push_back({"full.png", [&picture, rects, numbers, found, measure] {
                                    MarkedPicture whole = fullMarked(picture, rects, numbers);
                                    found->whole = measure(whole);
                                    return std::move(whole.picture);
                                }});
    for (std::size_t i = 0; i < rects.size(); ++i)
        content.pictures.push_back(
            {"crop-" + std::to_string(i + 1) + ".png", [&picture, rects, i, numbers, found, measure] {
                 MarkedPicture close = closeUp(picture, rects[i], rects, {i}, numbers);
                 found->closeUps[i] = measure(close);
                 return std::move(close.picture);
             }});
    // Passes every index as marked, so the badges carry the same numbers as in full.png. Nothing
    // is measured, as the text gives no region in crop.png.
    content.pictures.push_back({"crop.png", [&picture, rects, all, numbers] {
                                    Rectangle box = rects.front();
                                    for (const Rectangle& r : rects)
                                        box = {std::min(box.x0, r.x0), std::min(box.y0, r.y0),
                                               std::max(box.x1, r.x1), std::max(box.y1, r.y1)};
                                    return closeUp(picture, box, rects, all, numbers).picture;
                                }});

    // Holds copies of the spots and the note, since the caller's may be gone when the text is
    // asked for.
    content.text = [found, spots, shotTime, note = std::string(note)](const std::string& folder) {
        // The usual lines name the box round all spots, then each spot
        // follows; each spot's text goes at the end of its section.
        const Measured& whole = found->whole;
        Rectangle box = whole.regions.front();
        for (const Rectangle& r : whole.regions)
            box = {std::min(box.x0, r.x0), std::min(box.y0, r.y0), std::max(box.x1, r.x1),
                   std::max(box.y1, r.y1)};
        std::vector<std::string> sections = spotSections(folder, spots, whole, found->closeUps);
        std::vector<std::string> parts(1);
        parts[0] = shotText(folder, shotTime, "", "", box, whole.width, whole.height, note) +
                   sections[0] + sections[1];
        // With two spots there are three sections: the opening and spot 1 went into parts[0], spot
        // 2 becomes parts[1], and the last part stays empty. That makes one part more than places,
        // so the text read in each spot has a part before it and one after it.
        for (std::size_t i = 2; i < sections.size(); ++i) parts.push_back(std::move(sections[i]));
        parts.emplace_back();
        return parts;
    };
    // In the source picture's pixels, not those of full.png, and in the order of the sections.
    for (std::size_t i = 0; i < rects.size(); ++i)
        content.places.push_back({rects[i], "Text in spot " + std::to_string(i + 1) + ":"});
    return content;
}

}  // namespace peekaroo::markup
