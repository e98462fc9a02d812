#include "markup/shot.hpp"

#include <algorithm>
#include <cstdio>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/report.hpp"
#include "feedback/feedback.hpp"
#include "markup/decor.hpp"
#include "ocr/ocr.hpp"
#include "render/render.hpp"
#include "render/scale.hpp"
#include "settings/settings.hpp"

namespace peekaroo::markup {

namespace {

constexpr int fullFrame = 4;
constexpr int cropFrame = 3;
constexpr int minimumMargin = 40;

// Outlines first, then the badges, so that no outline runs over a number.
void markSpots(Picture& p, const std::vector<Rectangle>& regions,
               const std::vector<std::size_t>& numbersOf, int frame, typesetter* numbers) {
    for (const Rectangle& r : regions) outline(p, r, frame);
    for (std::size_t i = 0; i < regions.size(); ++i)
        drawBadge(p, p.rect(), badgeRect(regions[i], int(numbersOf[i]) + 1, p.rect(), frame),
                  int(numbersOf[i]) + 1, numbers);
}

std::string regionLine(std::string_view in, Rectangle r, const Picture& p) {
    char text[200];
    int n = std::snprintf(text, sizeof text, "x %d, y %d, w %d, h %d of %dx%d", r.x0, r.y0,
                          r.width(), r.height(), p.width, p.height);
    return "- Region in " + std::string(in) + " (pixels): " + std::string(text, std::size_t(n));
}

// Each spot's text goes at the end of its section, once the user has the
// path: the opening part ends before the first spot's heading.
void readSpotTexts(const Picture& picture, const std::vector<Rectangle>& spots,
                   const std::string& textPath, std::vector<std::string> parts) {
    textJob job;
    job.shotPath = textPath;
    job.parts.push_back(std::move(parts[0]) + parts[1]);
    for (std::size_t i = 0; i < spots.size(); ++i) {
        job.pieces.push_back({picture.part(spots[i]), "Text in spot " + std::to_string(i + 1) + ":"});
        job.parts.push_back(i + 2 < parts.size() ? std::move(parts[i + 2]) : std::string());
    }
    if (auto handed = readTextLater(std::move(job)); !handed) report(handed.error().message);
}

}  // namespace

markedPicture fullMarked(const Picture& picture, const std::vector<Rectangle>& spots,
                         typesetter* numbers) {
    shrunkPicture shrunk = shrink(picture);
    markedPicture result;
    for (const Rectangle& s : spots)
        result.regions.push_back(
            detail::scaleRectangle(s, shrunk.scale).intersect(shrunk.picture.rect()));
    dimOutside(shrunk.picture, result.regions, 65);
    std::vector<std::size_t> order(spots.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    markSpots(shrunk.picture, result.regions, order, fullFrame, numbers);
    result.picture = std::move(shrunk.picture);
    return result;
}

markedPicture closeUp(const Picture& picture, Rectangle focus, const std::vector<Rectangle>& spots,
                      const std::vector<std::size_t>& marked, typesetter* numbers) {
    const std::int64_t longer = std::max(focus.width(), focus.height());
    const int margin = std::max(int(longer * 15 / 100), minimumMargin);
    const Rectangle area = focus.grow(margin).intersect(picture.rect());
    shrunkPicture shrunk = shrink(picture.part(area));
    markedPicture result;
    for (std::size_t i : marked) {
        Rectangle s = spots[i];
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
        i += length - 1;
    }
    emit(note.size());
    return out;
}

std::vector<std::string> spotSections(std::string_view folder, const std::vector<markedSpot>& spots,
                                      const markedPicture& whole,
                                      const std::vector<markedPicture>& closeUps) {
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
        std::string name = "crop-" + std::to_string(i + 1) + ".png";
        line("");
        line("## Spot " + std::to_string(i + 1));
        line("- Close-up: ", joinPath({folder, name}));
        line(regionLine("full.png", whole.regions[i], whole.picture));
        line(regionLine(name, closeUps[i].regions[0], closeUps[i].picture));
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

bool saveMarked(const Picture& picture, const std::vector<markedSpot>& spots, wallTime shotTime,
                std::string_view note, typesetter* numbers,
                const clipboardOperation& setClipboard) {
    auto pending = pendingShot::start(unsigned(spots.size()));
    if (!pending) {
        report("could not write the peekaroo: " + pending.error().message);
        notify("Peekaroo", "Could not write the peekaroo: " + pending.error().message);
        return false;
    }
    const std::string& into = pending->path();

    std::vector<Rectangle> rects;
    for (const markedSpot& s : spots) rects.push_back(s.selection);
    std::vector<std::size_t> all(rects.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;

    markedPicture whole = fullMarked(picture, rects, numbers);
    Result<void> written = writePNG(whole.picture, joinPath({into, "full.png"}));
    std::vector<markedPicture> closeUps;
    for (std::size_t i = 0; written && i < rects.size(); ++i) {
        closeUps.push_back(closeUp(picture, rects[i], rects, {i}, numbers));
        written = writePNG(closeUps.back().picture,
                           joinPath({into, "crop-" + std::to_string(i + 1) + ".png"}));
    }
    if (written) {
        Rectangle box = rects.front();
        for (const Rectangle& r : rects)
            box = {std::min(box.x0, r.x0), std::min(box.y0, r.y0), std::max(box.x1, r.x1),
                   std::max(box.y1, r.y1)};
        written = writePNG(closeUp(picture, box, rects, all, numbers).picture,
                           joinPath({into, "crop.png"}));
    }
    if (!written) {
        report("could not write the pictures: " + written.error().message);
        notify("Peekaroo", "Could not write the pictures.");
        return false;
    }

    // The usual lines name the box round all spots, then each spot follows.
    Rectangle box = whole.regions.front();
    for (const Rectangle& r : whole.regions)
        box = {std::min(box.x0, r.x0), std::min(box.y0, r.y0), std::max(box.x1, r.x1),
               std::max(box.y1, r.y1)};
    // The text names the folder as the shot will be found, so it is written
    // for the name the folder is about to take.
    std::vector<std::string> parts;
    std::string onDisk;
    auto folder = pending->keep(shotTime, [&](const std::string& named) {
        parts = spotSections(named, spots, whole, closeUps);
        parts.front().insert(0, shotText(named, shotTime, "", "", box, whole.picture.width,
                                         whole.picture.height, note));
        for (std::string& part : parts) part = withLineFeeds(part);
        onDisk.clear();
        for (const std::string& part : parts) onDisk += part;
        return writeWholeFile(joinPath({into, "shot.md"}), onDisk, linkAtPath::refuse);
    });
    if (!folder) {
        report("could not write the peekaroo: " + folder.error().message);
        notify("Peekaroo", "Could not write the peekaroo: " + folder.error().message);
        return false;
    }
    const std::string textPath = joinPath({*folder, "shot.md"});

    settings current = loadSettings();
    const bool copied = setClipboard(current.Prefix.value_or("peekaroo: ") + textPath);
    if (current.soundOn()) playTink();
    if (!copied)
        notify("Peekaroo", "Could not put the path on the clipboard: " + textPath);
    else if (current.bannerOn())
        notify("Peekaroo", "Copied. Paste it into the chat.", notice::transient);
    sweep();
    if (current.readTextOn()) {
        try {
            readSpotTexts(picture, rects, textPath, std::move(parts));
        } catch (const std::bad_alloc&) {
            // The shot is whole without its texts.
        }
    }
    return true;
}

}  // namespace peekaroo::markup
