#include "x11/finish.hpp"

#include <new>
#include <optional>

#include "feedback/feedback.hpp"
#include "ocr/ocr.hpp"
#include "deliver/deliver.hpp"
#include "store/writer.hpp"
#include "x11/clipboard.hpp"
#include "x11/geometry.hpp"
#include "x11/overlay.hpp"
#include "x11/paste.hpp"
#include "x11/pixels.hpp"
#include "x11/windows.hpp"

namespace peekaroo::x11 {

void startDrag(X11State& xs, Point at) {
    if (!xs.shot) return;
    xs.shot->dragging = true;
    xs.shot->start = xs.shot->current = at;
    Rectangle whole = xs.shot->image.rect();
    xs.shot->area = monitorRect(xs, at, whole).intersect(whole);
}

void deliverOnX11(X11State& xs, const WrittenShot& shot, TextJob reading,
                  const Settings& chosen) {
    // The agent's shot is its answer: the person's clipboard and the window
    // they came from are theirs.
    if (xs.agent) {
        deliverShot(shot, std::move(reading), chosen, {});
        xs.agent->answer = {AgentAnswer::Kind::shot, shot.folder, {}};
        return;
    }
    deliverShot(shot, std::move(reading), chosen,
                {.clipboard =
                     [&xs](const ClipboardContent& content) {
                         setClipboard(xs, content);
                         return true;
                     },
                 .afterClipboard = {},
                 // The text is on the clipboard and the overlay gone: now it
                 // may be typed where the user came from, once the shot's
                 // memory is given back.
                 .type =
                     [&xs, &chosen](const std::string& text) {
                         releaseMemory();
                         pasteAfterShot(xs, xs.cameFrom, text, chosen);
                     }});
}

void finishShot(X11State& xs) {
    if (!xs.shot) return;
    FrozenScreen shot = std::move(xs.shot->image);
    Point start = xs.shot->start;
    Point current = xs.shot->current;
    Rectangle area = xs.shot->area;
    WallTime shotTime = xs.shot->time;
    const Settings chosen = std::move(xs.shot->config);
    takeDown(xs);
    // The reading prepared at the freeze ends here unless the shot gave it
    // a job.
    struct ReleaseAtEnd {
        ~ReleaseAtEnd() { releaseReading(); }
    } release;

    if (!shot) return;
    // What the overlay showed: the drag within the monitor it began on.
    Rectangle drag = dragRect(start, current).intersect(area);
    if (!bigEnough(drag)) return;
    WindowInfo window = windowAt(xs, centre(drag));
    auto plan = planCut(drag, area, shot.rect());
    if (!plan) return;

    // A very large screen may not find the memory for its pictures: that
    // ends this shot, not the resident program.
    std::optional<WrittenShot> written;
    TextJob reading;
    try {
        Picture cut = pictureFromServer(*xs.format, shot.data(), shot.stride, plan->cut);
        shot = FrozenScreen{};
        auto files = writeShot(
            singleShot(cut, plan->selection, shotTime, window.appName, window.title, ""), chosen);
        if (!files) {
            if (xs.agent) xs.agent->answer = {AgentAnswer::Kind::failed, {}, files.error().why.message};
            tellNotWritten(files.error());
        } else {
            reading = readingOf(*files, cut, chosen);
            written = std::move(*files);
        }
    } catch (const std::bad_alloc&) {
        shot = FrozenScreen{};
        releaseMemory();
        reportFailure("Could not take the picture.",
                      "could not take the picture: there was not enough memory for it");
        return;
    }
    if (!written) {
        releaseMemory();
        return;
    }
    deliverOnX11(xs, *written, std::move(reading), chosen);
}

}  // namespace peekaroo::x11
