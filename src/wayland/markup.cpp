// `peekaroo --markup`: several spots dragged on one output's frozen picture,
// a note typed beside each, then one shot folder for all of them. The
// overlay is the painted one (never the composed subsurfaces): each change
// draws only the boxes it touched into the free buffer, and the other buffer
// catches up on them when its turn comes.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <new>

#include "core/report.hpp"
#include "feedback/feedback.hpp"
#include "markup/decor.hpp"
#include "markup/keys.hpp"
#include "markup/shot.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"

namespace peekaroo::wayland {

using namespace peekaroo::markup;

namespace {

// What one screen's overlay shows, and the areas each of its two buffers
// has not been drawn with yet.
struct screenPaint {
    drawnOverlay drawn;
    std::array<std::vector<Rectangle>, 2> pending;
    bool waiting = false;  // a change found both buffers in use
};

// The fonts for one scale: the overlay of each screen draws its text at the
// pixel size that looks as large as scale 1 does, never a bitmap enlarged.
struct textSet {
    int noteSize = 0;
    std::unique_ptr<typesetter> notes, numbers;
};

}  // namespace

struct wlMarkup {
    spotList spots;
    spotList none;           // what a screen without the spots shows
    std::uint32_t spotsOn = 0;  // registry name of the screen of the spots; 0 before the first
    std::deque<textSet> texts;  // kept in place: a repaint holds one while it draws
    bool textFailed = false;  // told once; the overlay then draws no text
    bool started = false;
    Rectangle dragArea;
    std::string_view hint = hintStart;
    bool hintWarns = false;
    std::map<std::uint32_t, screenPaint> painted;  // by registry name
};

void wlMarkupDeleter::operator()(wlMarkup* p) const noexcept {
    delete p;
}

namespace {

bool onSpotsScreen(const wlMarkup& m, const wlScreen& screen) {
    return m.spotsOn != 0 && screen.name == m.spotsOn;
}

scene sceneOf(const wlApp& app, const wlScreen& screen) {
    const wlMarkup& m = *app.markup;
    scene s;
    s.spots = onSpotsScreen(m, screen) ? &m.spots : &m.none;
    if (app.dragging && app.dragOn == &screen)
        s.dragging = spotList::dragged(app.start, app.end, m.dragArea);
    // Every output carries the hint, so that it is read wherever the user
    // looks, a refusal included.
    s.hintArea = uprightBounds(screen);
    s.hint = m.hint;
    s.hintWarns = m.hintWarns;
    s.scale = unitScale(screen);
    return s;
}

void settleHint(wlMarkup& m) {
    m.hintWarns = false;
    if (m.spots.editing())
        m.hint = hintTyping;
    else
        m.hint = m.spots.empty() ? hintStart : hintMore;
}

// The fonts for `scale`, opened at the first need once the overlay shows.
textSet* textFor(wlMarkup& m, double scale) {
    if (!m.started || m.textFailed) return nullptr;
    const int size = scaled(noteTextSize, scale);
    for (textSet& t : m.texts)
        if (t.noteSize == size) return &t;
    auto notes = typesetter::open(size);
    if (!notes) {
        report("notes cannot be drawn: " + notes.error().message);
        m.textFailed = true;
        return nullptr;
    }
    auto numbers = typesetter::open(scaled(badgeTextSize, scale));
    if (!numbers) {
        m.textFailed = true;
        return nullptr;
    }
    m.texts.push_back({size, std::move(*notes), std::move(*numbers)});
    return &m.texts.back();
}

bool paintable(const wlScreen& screen) {
    return screen.ready && screen.surface && screen.frozen && !screen.composed;
}

// Draws `area` (upright picture pixels) of the overlay into the buffer, in
// the orientation the buffer keeps the picture.
void drawArea(wlApp& app, wlScreen& screen, wlBuffer& buffer, Rectangle area) {
    wlMarkup& m = *app.markup;
    const Rectangle seen = uprightBounds(screen);
    area = area.intersect(seen);
    if (area.empty()) return;
    const std::uint32_t turn = screen.shotTransform;
    const pixelSource source = screen.frozen->pixels();
    Picture tile = Picture::make(area.width(), area.height());
    for (int y = 0; y < tile.height; ++y) {
        std::uint8_t* out = tile.row(y);
        for (int x = 0; x < tile.width; ++x, out += 4) {
            const pixelPoint at = storedPoint(turn, area.x0 + x, area.y0 + y, seen.width(), seen.height());
            const std::size_t offset = std::size_t(at.y) * source.stride + std::size_t(at.x) * 4;
            if (offset + 4 > source.size) {
                out[0] = out[1] = out[2] = 0;
            } else {
                const std::uint8_t* in = source.data + offset;
                out[0] = source.blueFirst ? in[2] : in[0];
                out[1] = in[1];
                out[2] = source.blueFirst ? in[0] : in[2];
            }
            out[3] = 255;
        }
    }
    const scene s = sceneOf(app, screen);
    textSet* text = textFor(m, s.scale);
    compose(tile, area, s, m.painted[screen.name].drawn.items, text ? text->notes.get() : nullptr,
            text ? text->numbers.get() : nullptr);
    std::uint8_t* data = buffer.shm.memory.data();
    const std::size_t size = buffer.shm.memory.size();
    const std::size_t stride = std::size_t(buffer.shm.width) * 4;
    for (int y = 0; y < tile.height; ++y) {
        const std::uint8_t* in = tile.row(y);
        for (int x = 0; x < tile.width; ++x, in += 4) {
            const pixelPoint at = storedPoint(turn, area.x0 + x, area.y0 + y, seen.width(), seen.height());
            const std::size_t offset = std::size_t(at.y) * stride + std::size_t(at.x) * 4;
            if (offset + 4 > size) continue;
            std::uint8_t* out = data + offset;
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 255;
        }
    }
}

// Shows what the screen's free buffer still lacks, damaging only that; with
// both buffers in use it waits for a release.
void present(wlApp& app, wlScreen& screen) {
    if (!paintable(screen)) return;
    screenPaint& p = app.markup->painted[screen.name];
    auto usable = [&](int slot) { return screen.buffers[slot] && !screen.buffers[slot]->busy; };
    int slot = screen.next;
    if (!usable(slot)) {
        slot = 1 - slot;
        if (!usable(slot)) {
            p.waiting = true;
            return;
        }
    }
    p.waiting = false;
    std::vector<Rectangle>& areas = p.pending[slot];
    if (areas.empty()) return;
    wlBuffer& buffer = *screen.buffers[slot];
    const Rectangle seen = uprightBounds(screen);
    wl_surface* surface = screen.surface.get();
    try {
        for (Rectangle area : areas) drawArea(app, screen, buffer, area);
    } catch (const std::bad_alloc&) {
        // Drawn at the next change; the overlay keeps what it shows.
        return;
    }
    wl_surface_attach(surface, buffer.shm.buffer.get(), 0, 0);
    const bool byBuffer = wl_surface_get_version(surface) >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION;
    for (Rectangle area : areas) {
        const Rectangle stored =
            storedRect(screen.shotTransform, area.intersect(seen), seen.width(), seen.height());
        if (stored.empty()) continue;
        if (byBuffer)
            wl_surface_damage_buffer(surface, stored.x0, stored.y0, stored.width(), stored.height());
    }
    // Old compositors count surface damage in units the viewport and the
    // scale make: the whole surface is the one safe answer.
    if (!byBuffer) wl_surface_damage(surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(surface);
    buffer.busy = true;
    screen.next = 1 - slot;
    areas.clear();
}

// A buffer that missed the last keystroke must draw that field too: the
// same box once, not once per change.
void addArea(std::vector<Rectangle>& pending, Rectangle r) {
    if (r.empty()) return;
    for (const Rectangle& has : pending)
        if (has.intersect(r) == r) return;
    std::erase_if(pending, [&](const Rectangle& has) { return r.intersect(has) == has; });
    pending.push_back(r);
}

// Brings every overlay up to the state of the shot.
void refresh(wlApp& app) {
    wlMarkup& m = *app.markup;
    for (auto& screen : app.screens) {
        if (!paintable(*screen)) continue;
        screenPaint& p = m.painted[screen->name];
        const scene s = sceneOf(app, *screen);
        textSet* text = textFor(m, s.scale);
        const std::vector<Rectangle> areas =
            refreshAreas(p.drawn, s, text ? text->notes.get() : nullptr,
                         text ? text->numbers.get() : nullptr, uprightBounds(*screen));
        for (auto& pending : p.pending)
            for (Rectangle r : areas) addArea(pending, r);
        present(app, *screen);
    }
}

void finishNow(wlApp& app) {
    app.dragging = false;
    app.decided = true;
    app.done = true;
}

}  // namespace

void beginMarkup(wlApp& app) {
    app.markup.reset(new wlMarkup);
}

void markupOverlayShown(wlApp& app) {
    wlMarkup& m = *app.markup;
    if (m.started || app.done) return;
    for (auto& screen : app.screens)
        if (screen->frozen && screen->surface && !screen->ready) return;
    m.started = true;
    // The picture is up: what follows costs the user nothing they wait for.
    wl_display_flush(app.display.get());
    prepareTyping(app);
    refresh(app);
}

void markupButton(wlApp& app, std::uint32_t button, bool pressed) {
    constexpr std::uint32_t buttonLeft = 272, buttonRight = 273;
    wlMarkup& m = *app.markup;
    if (button == buttonRight && pressed) {
        if (app.dragging) return;
        if (m.spots.empty())
            cancelShot(app);
        else
            finishNow(app);
        return;
    }
    if (button != buttonLeft) return;
    if (pressed) {
        if (app.dragging) return;
        wlScreen* on = app.pointerScreen;
        if (!on)
            for (auto& screen : app.screens)
                if (screen->frozen) {
                    on = screen.get();
                    break;
                }
        if (!on || !on->frozen) return;
        // Every spot lies on the output of the first.
        if (m.spotsOn != 0 && on->name != m.spotsOn) {
            m.hint = hintRefused;
            m.hintWarns = true;
            refresh(app);
            return;
        }
        m.spots.closeNote();
        app.dragging = true;
        app.dragOn = on;
        app.start = app.end = app.current;
        m.dragArea = uprightBounds(*on);
        settleHint(m);
        refresh(app);
        return;
    }
    if (!app.dragging || !app.dragOn) return;
    app.dragging = false;
    if (m.spots.drag(app.start, app.end, m.dragArea) == dragOutcome::added && m.spotsOn == 0)
        m.spotsOn = app.dragOn->name;
    settleHint(m);
    refresh(app);
}

void markupMotion(wlApp& app) {
    refresh(app);
}

void markupKey(wlApp& app, std::uint32_t keysym, const std::string& text) {
    wlMarkup& m = *app.markup;
    switch (applyKey(m.spots, {keysym, text}, app.dragging)) {
        case keyOutcome::ignored:
            return;
        case keyOutcome::cancel:
            cancelShot(app);
            return;
        case keyOutcome::finish:
            finishNow(app);
            return;
        case keyOutcome::changed:
            break;
    }
    if (m.spots.empty()) m.spotsOn = 0;
    settleHint(m);
    refresh(app);
}

void markupRedraw(wlScreen& screen) {
    wlApp& app = *screen.app;
    if (!app.markup) return;
    screenPaint& p = app.markup->painted[screen.name];
    for (auto& pending : p.pending) addArea(pending, uprightBounds(screen));
    present(app, screen);
}

void markupReleased(wlScreen& screen) {
    wlApp& app = *screen.app;
    auto found = app.markup->painted.find(screen.name);
    // The buffer given back catches up only when a change is waiting: the
    // other one shows the shot as it is.
    if (found != app.markup->painted.end() && found->second.waiting) present(app, screen);
}

bool markupScreenLost(wlApp& app, wlScreen& screen) {
    wlMarkup& m = *app.markup;
    m.painted.erase(screen.name);
    if (!onSpotsScreen(m, screen) || m.spots.empty()) return false;
    cancelShot(app, "the screen of the spots went away, so the shot is cancelled");
    return true;
}

bool markupHasSpots(const wlApp& app) {
    return app.markup && !app.markup->spots.empty();
}

bool finishMarkup(wlApp& app) {
    wlMarkup& m = *app.markup;
    wlScreen* screen = findScreen(app, m.spotsOn);
    if (!screen || !screen->frozen || m.spots.empty()) return false;
    const wallTime shotTime = std::chrono::system_clock::now();
    bool written = false;
    // The shot writer lets an allocation failure through; it ends this
    // shot, as on X11, never the process.
    try {
        Picture frozen = pictureInPlace(*screen->frozen);
        std::optional<Picture> turned;
        if (screen->shotTransform != transformNormal)
            turned = upright(frozen, screen->shotTransform);
        const Picture& picture = turned ? *turned : frozen;
        std::vector<markedSpot> spots;
        bool named = false;
        for (const spot& s : m.spots.spots()) {
            const Rectangle r = s.rect.intersect(picture.rect());
            std::optional<namedWindow> under = windowAt(layoutCentre(*screen, r));
            named = named || under.has_value();
            spots.push_back({r, s.note.text(), under ? under->app : "", under ? under->title : ""});
        }
        // The pictures are marked at scale 1, whatever the overlay showed.
        textSet* fonts = textFor(m, 1);
        written = saveMarked(picture, spots, shotTime, named ? "" : waylandNote,
                             fonts ? fonts->numbers.get() : nullptr,
                             [&app](const std::string& text) { return setClipboard(app, text); });
    } catch (const std::bad_alloc&) {
        notify("Peekaroo", "Could not take the picture.");
    }
    // The text libraries go with the shot: the process may serve the
    // clipboard for minutes.
    m.texts.clear();
    m.started = false;  // and are not opened again
    return written;
}

}  // namespace peekaroo::wayland
