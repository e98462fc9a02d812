/*
 * Runs a marked-up shot, in which several spots are dragged out and given notes before one picture
 * is written. beginMarkup lays a MarkupShot over an ordinary shot and switches its mode, so that
 * the overlay's events reach the handlers here. A handler changes the spots, the drag or the hint,
 * then calls refresh, which redraws only the areas that differ from the last drawing. finishMarkup
 * takes the overlay down, cuts the picture to one monitor, writes it and hands it to deliverOnX11.
 */
#include "x11/markup.hpp"

#include <chrono>
#include <new>

#include "core/report.hpp"
#include "feedback/feedback.hpp"
#include "markup/decor.hpp"
#include "markup/shot.hpp"
#include "ocr/ocr.hpp"
#include "deliver/deliver.hpp"
#include "settings/settings.hpp"
#include "x11/clipboard.hpp"
#include "x11/windows.hpp"
#include "x11/finish.hpp"
#include "x11/geometry.hpp"
#include "x11/keymap.hpp"
#include "x11/keys.hpp"
#include "x11/overlay.hpp"
#include "x11/paste.hpp"
#include "x11/pixels.hpp"

namespace peekaroo::x11 {

using namespace peekaroo::markup;

struct MarkupShot {
    SpotList spots;
    // Set as a pair or both null; beginMarkup never keeps one without the other.
    std::unique_ptr<Typesetter> notes, numbers;
    std::unique_ptr<LayoutKeys> keys;
    bool dragging = false;
    Point start, current;
    Rectangle dragArea;  // the monitor the drag keeps to
    Rectangle hintArea;
    HintLine hint;
    DrawnOverlay drawn;
    // Borrowed from xs.agent, which must stay in place while this shot is up.
    const AgentAsk* asked = nullptr;  // the agent's question, for a shot it asked for
};

namespace {

// The scene points at the spots in `m`, so it must not outlive them.
Scene sceneOf(const MarkupShot& m) {
    Scene s;
    s.spots = &m.spots;
    if (m.dragging) s.dragging = SpotList::dragged(m.start, m.current, m.dragArea);
    s.hintArea = m.hintArea;
    s.hint = m.asked ? askedHint(m.asked->clientName, m.asked->question, m.hint.text)
                     : std::string(m.hint.text);
    s.hintWarns = m.hint.warns;
    return s;
}

void draw(X11State& xs, Rectangle area) {
    MarkupShot& m = *xs.shot->markup;
    const FrozenScreen& image = xs.shot->image;
    area = area.intersect(image.rect());
    if (area.empty()) return;
    // Only the requested area is converted from the frozen screen, then decorated and sent, so the
    // cost follows its size.
    Picture tile = pictureFromServer(*xs.format, image.data(), image.stride, area);
    composeDecor(tile, area, sceneOf(m), m.drawn.items, m.notes.get(), m.numbers.get());
    putTile(xs, tile, area);
}

// Draws again only what changed since the last drawing: a keystroke in a
// note costs its field, a motion what the drag changed.
void refresh(X11State& xs) {
    MarkupShot& m = *xs.shot->markup;
    for (Rectangle r : refreshAreas(m.drawn, sceneOf(m), m.notes.get(), m.numbers.get(),
                                    xs.shot->image.rect()))
        draw(xs, r);
}

void refuse(X11State& xs) {
    MarkupShot& m = *xs.shot->markup;
    m.hint = hintFor(m.spots, true);
    refresh(xs);
}

void finishMarkup(X11State& xs) {
    // A share of its own keeps the spots and typesetters alive past takeDown. The image, time and
    // settings are likewise taken out of xs.shot first.
    std::shared_ptr<MarkupShot> m = xs.shot->markup;
    FrozenScreen image = std::move(xs.shot->image);
    WallTime shotTime = xs.shot->time;
    const Settings chosen = std::move(xs.shot->config);
    takeDown(xs);
    // The reading prepared at the freeze ends here unless the shot gave it
    // a job.
    struct ReleaseAtEnd {
        ~ReleaseAtEnd() { releaseReading(); }
    } release;
    if (!image || m->spots.empty()) return;

    Rectangle whole = image.rect();
    // One picture covers one monitor: the one the spots are on, or the whole screen if they name
    // none.
    Rectangle cut = m->spots.monitor().value_or(whole).intersect(whole);
    std::vector<MarkedSpot> spots;
    for (const Spot& s : m->spots.spots()) {
        Rectangle r = s.rect.intersect(cut);
        WindowInfo window = windowAt(xs, centre(r));
        // Spots are stored relative to the cut. On a monitor starting at x 1920, a spot from 2000
        // to 2300 becomes 80 to 380.
        spots.push_back({{r.x0 - cut.x0, r.y0 - cut.y0, r.x1 - cut.x0, r.y1 - cut.y0},
                         s.note.text(),
                         window.appName,
                         window.title});
    }
    std::optional<WrittenShot> written;
    TextJob reading;
    try {
        Picture picture = pictureFromServer(*xs.format, image.data(), image.stride, cut);
        // The full screen is given back before the writing starts, so both large pictures are not
        // held through it.
        image = FrozenScreen{};
        auto files =
            writeShot(markedShot(picture, spots, shotTime, "", m->numbers.get()), chosen);
        if (!files) {
            if (xs.agent) xs.agent->answer = {AgentAnswer::Kind::failed, {}, files.error().why.message};
            tellNotWritten(files.error());
        } else {
            reading = readingOf(*files, picture, chosen);
            written = std::move(*files);
        }
    } catch (const std::bad_alloc&) {
        reportFailure("Could not take the picture.",
                      "could not take the picture: there was not enough memory for it");
    }
    // The text libraries and the layout go with the shot.
    m.reset();
    // Reached after a failed write and after running out of memory alike; each has already been
    // reported.
    if (!written) {
        releaseMemory();
        return;
    }
    deliverOnX11(xs, *written, std::move(reading), chosen);
}

}  // namespace

bool markupHotkeyPress(const X11State& xs, const xcb_key_press_event_t& event) {
    if (!xs.markupGrab || xs.markupGrab->code != event.detail) return false;
    constexpr std::uint16_t locks = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
    // The hotkey is grabbed in several lock variants, so Caps Lock and Num Lock must not count.
    // Ctrl with Caps Lock is 0x06, which becomes 0x04 and matches a grab for Ctrl alone. Any other
    // extra modifier makes it a different press.
    return std::uint16_t(event.state & 0xFF & ~locks) == (xs.markupGrab->mods & ~locks);
}

void beginMarkup(X11State& xs, Settings current) {
    beginShot(xs, std::move(current));
    // beginShot may end without a shot, and then there is nothing to mark up.
    if (!xs.shot) return;
    auto m = std::make_shared<MarkupShot>();
    // Must be set whenever the mode is markedUpMode: the handlers dereference it unchecked.
    xs.shot->markup = m;
    xs.shot->mode = &markedUpMode;
    if (xs.agent) m->asked = &xs.agent->ask;
    Rectangle whole = xs.shot->image.rect();
    auto pointer = reply<xcb_query_pointer_reply>(xs.conn, xcb_query_pointer(xs.conn, xs.root));
    // If the pointer query fails, the hint goes to the monitor at the middle of the top edge.
    Point at = pointer ? Point{pointer->root_x, pointer->root_y} : Point{whole.width() / 2, 0};
    m->hintArea = monitorRect(xs, at, whole).intersect(whole);
    // The picture is up: what follows costs the user nothing they wait for.
    xcb_flush(xs.conn);
    if (auto keys = LayoutKeys::read())
        m->keys = std::move(*keys);
    else
        report("notes are typed without the keyboard layout: " + keys.error().message);
    auto notes = Typesetter::open(noteTextSize);
    if (notes) {
        // If the typesetter for the numbers does not open, the one for the notes is dropped too,
        // which keeps the pair whole.
        auto numbers = Typesetter::open(badgeTextSize);
        if (numbers) {
            m->notes = std::move(*notes);
            m->numbers = std::move(*numbers);
        }
    } else {
        report("notes cannot be drawn: " + notes.error().message);
    }
    refresh(xs);
}

void markupKey(X11State& xs, const xcb_key_press_event_t& event, bool repeated) {
    MarkupShot& m = *xs.shot->markup;
    // Tested before the key can reach a note, so the hotkey is never typed as text. Its repeats
    // are swallowed too: the hotkey still held from starting the shot neither cancels it nor
    // types.
    if (markupHotkeyPress(xs, event)) {
        if (!repeated) cancelShot(xs);
        return;
    }
    TypedKey key;
    if (m.keys)
        key = m.keys->press(event.detail, event.state);
    else
        key.keysym = keysymOf(xs, event.detail);
    // Cancelling and finishing both end the shot, after which `m` may no longer exist, so those
    // cases return without touching it.
    switch (applyKey(m.spots, key, m.dragging)) {
        case KeyOutcome::ignored:
            return;
        case KeyOutcome::cancel:
            cancelShot(xs);
            return;
        case KeyOutcome::finish:
            finishMarkup(xs);
            return;
        case KeyOutcome::changed:
            break;
    }
    m.hint = hintFor(m.spots);
    refresh(xs);
}

void markupButtonPress(X11State& xs, const xcb_button_press_event_t& event) {
    MarkupShot& m = *xs.shot->markup;
    Point at{event.root_x, event.root_y};
    if (event.detail == 3) {
        // The right button does nothing in the middle of a drag; otherwise it finishes the shot,
        // or cancels it when there are no spots yet.
        if (m.dragging) return;
        if (m.spots.empty())
            cancelShot(xs);
        else
            finishMarkup(xs);
        return;
    }
    if (event.detail != 1 || m.dragging) return;
    if (!m.spots.mayStartAt(at)) {
        refuse(xs);
        return;
    }
    m.spots.closeNote();
    m.dragging = true;
    m.start = m.current = at;
    Rectangle whole = xs.shot->image.rect();
    // Once the spots have a monitor, later drags keep to it, wherever they begin. This is what
    // lets finishMarkup cut them all from a single monitor.
    m.dragArea = m.spots.monitor().value_or(monitorRect(xs, at, whole).intersect(whole));
    m.hint = hintFor(m.spots);
    refresh(xs);
}

void markupMotion(X11State& xs, Point at) {
    MarkupShot& m = *xs.shot->markup;
    if (!m.dragging) return;
    m.current = at;
    refresh(xs);
}

void markupButtonRelease(X11State& xs, const xcb_button_release_event_t& event) {
    MarkupShot& m = *xs.shot->markup;
    if (!m.dragging || event.detail != 1) return;
    m.current = {event.root_x, event.root_y};
    // Cleared before the refresh, so that the scene shows the finished spot and no longer the
    // drag.
    m.dragging = false;
    m.spots.drag(m.start, m.current, m.dragArea);
    m.hint = hintFor(m.spots);
    refresh(xs);
}

void markupKeyboardChanged(X11State& xs) {
    // A failed read keeps the layout already in use, or none if there was none.
    if (auto keys = LayoutKeys::read()) xs.shot->markup->keys = std::move(*keys);
}

void markupRepaint(X11State& xs, Rectangle area) {
    // Goes straight to draw: an exposed area has lost its pixels though the scene is unchanged, so
    // refresh would find nothing to do.
    draw(xs, area);
}

}  // namespace peekaroo::x11
