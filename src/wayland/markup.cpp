// `peekaroo --markup`: several spots dragged on one output's frozen picture,
// a note typed beside each, then one shot folder for all of them. The
// overlay is the painted one (never the composed subsurfaces): each change
// draws only the boxes it touched into the free buffer, and the other buffer
// catches up on them when its turn comes.
#include "wayland/markup.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <new>

#include "core/report.hpp"
#include "feedback/feedback.hpp"
#include "markup/decor.hpp"
#include "markup/keys.hpp"
#include "markup/shot.hpp"
#include "wayland/capture.hpp"
#include "wayland/layout.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"

namespace peekaroo::wayland {

using namespace peekaroo::markup;

namespace {

// What one screen's overlay shows, and the areas each of its two buffers
// has not been drawn with yet.
struct ScreenPaint {
    DrawnOverlay drawn;
    std::array<std::vector<Rectangle>, 2> pending;
    bool waiting = false;       // a change found both buffers in use
    bool heldForFrame = false;  // a change waits for the frame of the last
    // A drag redraws strips across the whole screen, row by row, and each
    // drawing walks every row again: at most once a frame.
    FrameThrottle frames;
};

// The fonts for one scale: the overlay of each screen draws its text at the
// pixel size that looks as large as scale 1 does, never a bitmap enlarged.
struct TextSet {
    int noteSize = 0;
    std::unique_ptr<Typesetter> notes, numbers;
};

}  // namespace

struct WlMarkup {
    SpotList spots;
    SpotList none;           // what a screen without the spots shows
    std::uint32_t spotsOn = 0;  // registry name of the screen of the spots; 0 before the first
    std::deque<TextSet> texts;  // kept in place: a repaint holds one while it draws
    bool textFailed = false;  // told once; the overlay then draws no text
    bool started = false;
    Rectangle dragArea;
    HintLine hint;
    std::map<std::uint32_t, ScreenPaint> painted;  // by registry name
};

void WlMarkupDeleter::operator()(WlMarkup* p) const noexcept {
    delete p;
}

namespace {

bool onSpotsScreen(const WlMarkup& m, const WlScreen& screen) {
    return m.spotsOn != 0 && screen.name == m.spotsOn;
}

Scene sceneOf(const WlApp& app, const WlScreen& screen) {
    const WlMarkup& m = *app.markup;
    Scene s;
    s.spots = onSpotsScreen(m, screen) ? &m.spots : &m.none;
    if (app.drag.dragging && app.drag.dragOn == &screen)
        s.dragging = SpotList::dragged(app.drag.start, app.drag.end, m.dragArea);
    // Every output carries the hint, so that it is read wherever the user
    // looks, a refusal included.
    s.hintArea = uprightBounds(screen);
    s.hint = app.agent ? askedHint(app.agent->ask.clientName, app.agent->ask.question, m.hint.text)
                       : std::string(m.hint.text);
    s.hintWarns = m.hint.warns;
    s.scale = unitScale(screen);
    return s;
}

// The fonts for `scale`, opened at the first need once the overlay shows.
TextSet* textFor(WlMarkup& m, double scale) {
    if (!m.started || m.textFailed) return nullptr;
    const int size = scaled(noteTextSize, scale);
    for (TextSet& t : m.texts)
        if (t.noteSize == size) return &t;
    auto notes = Typesetter::open(size);
    if (!notes) {
        report("notes cannot be drawn: " + notes.error().message);
        m.textFailed = true;
        return nullptr;
    }
    auto numbers = Typesetter::open(scaled(badgeTextSize, scale));
    if (!numbers) {
        m.textFailed = true;
        return nullptr;
    }
    m.texts.push_back({size, std::move(*notes), std::move(*numbers)});
    return &m.texts.back();
}

bool paintable(const WlScreen& screen) {
    return screen.ready && screen.surface && screen.frozen && !screen.composed;
}

// Whether the `count` pixels from `start`, `step` bytes apart, all lie in
// `size` bytes: a row whose ends do.
bool rowInside(std::ptrdiff_t start, std::ptrdiff_t step, int count, std::size_t size) {
    const std::ptrdiff_t last = start + std::ptrdiff_t(count - 1) * step;
    return std::min(start, last) >= 0 && std::size_t(std::max(start, last)) + 4 <= size;
}

// One row's pixels from `in`, `step` bytes apart, as RGBA; `swap` when they
// come blue first.
template <bool swap>
void readRow(std::uint8_t* out, const std::uint8_t* in, std::ptrdiff_t step, int count) {
    for (int x = 0; x < count; ++x, out += 4, in += step) {
        out[0] = in[swap ? 2 : 0];
        out[1] = in[1];
        out[2] = in[swap ? 0 : 2];
        out[3] = 255;
    }
}

}  // namespace

void drawUpright(WlScreen& screen, WlBuffer& buffer, Rectangle area,
                 const std::function<void(Picture& tile, Rectangle area)>& decorate) {
    const Rectangle seen = uprightBounds(screen);
    area = area.intersect(seen);
    if (area.empty()) return;
    const std::uint32_t turn = screen.shotTransform;
    const PixelSource source = screen.frozen->pixels();
    Picture tile = Picture::make(area.width(), area.height());
    const StoredWalk from = walkOf(turn, seen.width(), seen.height(), source.stride);
    for (int y = 0; y < tile.height; ++y) {
        std::uint8_t* out = tile.row(y);
        const std::ptrdiff_t start = from.at(area.x0, area.y0 + y);
        if (rowInside(start, from.dx, tile.width, source.size)) {
            const std::uint8_t* in = source.data + start;
            // The upright rows of an unturned picture are its own: a fixed
            // step the compiler can work in wide registers.
            if (from.dx == 4)
                source.blueFirst ? readRow<true>(out, in, 4, tile.width)
                                 : readRow<false>(out, in, 4, tile.width);
            else
                source.blueFirst ? readRow<true>(out, in, from.dx, tile.width)
                                 : readRow<false>(out, in, from.dx, tile.width);
            continue;
        }
        for (int x = 0; x < tile.width; ++x, out += 4) {
            const std::ptrdiff_t offset = start + x * from.dx;
            if (offset < 0 || std::size_t(offset) + 4 > source.size) {
                out[0] = out[1] = out[2] = 0;
                out[3] = 255;
            } else {
                source.blueFirst ? readRow<true>(out, source.data + offset, 4, 1)
                                 : readRow<false>(out, source.data + offset, 4, 1);
            }
        }
    }
    decorate(tile, area);
    std::uint8_t* data = buffer.shm.memory.data();
    const std::size_t size = buffer.shm.memory.size();
    const StoredWalk to = walkOf(turn, seen.width(), seen.height(), std::size_t(buffer.shm.width) * 4);
    for (int y = 0; y < tile.height; ++y) {
        const std::uint8_t* in = tile.row(y);
        const std::ptrdiff_t start = to.at(area.x0, area.y0 + y);
        const bool inside = rowInside(start, to.dx, tile.width, size);
        for (int x = 0; x < tile.width; ++x, in += 4) {
            const std::ptrdiff_t offset = start + x * to.dx;
            if (!inside && (offset < 0 || std::size_t(offset) + 4 > size)) continue;
            std::uint8_t* out = data + offset;
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 255;
        }
    }
}

namespace {

// Draws `area` (upright picture pixels) of the overlay into the buffer, in
// the orientation the buffer keeps the picture.
void drawArea(WlApp& app, WlScreen& screen, WlBuffer& buffer, Rectangle area) {
    WlMarkup& m = *app.markup;
    drawUpright(screen, buffer, area, [&](Picture& tile, Rectangle at) {
        const Scene s = sceneOf(app, screen);
        TextSet* text = textFor(m, s.scale);
        composeDecor(tile, at, s, m.painted[screen.name].drawn.items,
                     text ? text->notes.get() : nullptr, text ? text->numbers.get() : nullptr);
    });
}

void present(WlApp& app, WlScreen& screen);

void handleMarkupFrame(void* data, wl_callback*, std::uint32_t) {
    auto& screen = *static_cast<WlScreen*>(data);
    WlApp& app = *screen.app;
    auto found = app.markup->painted.find(screen.name);
    if (found == app.markup->painted.end()) return;
    found->second.frames.answered();
    if (found->second.heldForFrame) present(app, screen);
}

constexpr wl_callback_listener markupFrameListener = {
    .done = &handleMarkupFrame,
};

// Shows what the screen's free buffer still lacks, damaging only that; with
// both buffers in use, or the last change's frame not yet come (for a while
// at most), it waits.
void present(WlApp& app, WlScreen& screen) {
    if (!paintable(screen)) return;
    ScreenPaint& p = app.markup->painted[screen.name];
    const auto now = std::chrono::steady_clock::now();
    if (p.frames.holds(now)) {
        p.heldForFrame = true;
        return;
    }
    auto usable = [&](int slot) { return screen.buffers[slot] && !screen.buffers[slot]->busy; };
    int slot = screen.next;
    if (!usable(slot)) {
        slot = 1 - slot;
        if (!usable(slot)) {
            p.waiting = true;
            p.heldForFrame = false;
            return;
        }
    }
    p.waiting = false;
    p.heldForFrame = false;
    std::vector<Rectangle>& areas = p.pending[slot];
    if (areas.empty()) return;
    WlBuffer& buffer = *screen.buffers[slot];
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
    p.frames.ask(surface, &markupFrameListener, &screen, now);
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
void refresh(WlApp& app) {
    WlMarkup& m = *app.markup;
    for (auto& screen : app.screens) {
        if (!paintable(*screen)) continue;
        ScreenPaint& p = m.painted[screen->name];
        const Scene s = sceneOf(app, *screen);
        TextSet* text = textFor(m, s.scale);
        const std::vector<Rectangle> areas =
            refreshAreas(p.drawn, s, text ? text->notes.get() : nullptr,
                         text ? text->numbers.get() : nullptr, uprightBounds(*screen));
        for (auto& pending : p.pending)
            for (Rectangle r : areas) addArea(pending, r);
        present(app, *screen);
    }
}

void finishNow(WlApp& app) {
    app.drag.dragging = false;
    app.outcome = RunEnd::shot;
}

}  // namespace

void beginMarkup(WlApp& app) {
    app.markup.reset(new WlMarkup);
}

void markupOverlayShown(WlApp& app, void (*prepare)(WlApp&)) {
    WlMarkup& m = *app.markup;
    if (m.started || app.outcome != RunEnd::going) return;
    for (auto& screen : app.screens)
        if (screen->frozen && screen->surface && !screen->ready) return;
    m.started = true;
    // The picture is up: what follows costs the user nothing they wait for.
    wl_display_flush(app.display.get());
    prepare(app);
    refresh(app);
}

void markupButton(WlApp& app, std::uint32_t button, bool pressed) {
    constexpr std::uint32_t buttonLeft = 272, buttonRight = 273;
    WlMarkup& m = *app.markup;
    if (button == buttonRight && pressed) {
        if (app.drag.dragging) return;
        if (m.spots.empty())
            cancelShot(app);
        else
            finishNow(app);
        return;
    }
    if (button != buttonLeft) return;
    if (pressed) {
        if (app.drag.dragging) return;
        WlScreen* on = app.pointerScreen;
        if (!on)
            for (auto& screen : app.screens)
                if (screen->frozen) {
                    on = screen.get();
                    break;
                }
        if (!on || !on->frozen) return;
        // Every spot lies on the output of the first.
        if (m.spotsOn != 0 && on->name != m.spotsOn) {
            m.hint = hintFor(m.spots, true);
            refresh(app);
            return;
        }
        m.spots.closeNote();
        app.drag.dragging = true;
        app.drag.dragOn = on;
        app.drag.start = app.drag.end = app.drag.current;
        m.dragArea = uprightBounds(*on);
        m.hint = hintFor(m.spots);
        refresh(app);
        return;
    }
    if (!app.drag.dragging || !app.drag.dragOn) return;
    app.drag.dragging = false;
    if (m.spots.drag(app.drag.start, app.drag.end, m.dragArea) == DragOutcome::added &&
        m.spotsOn == 0)
        m.spotsOn = app.drag.dragOn->name;
    m.hint = hintFor(m.spots);
    refresh(app);
}

void markupMotion(WlApp& app) {
    refresh(app);
}

void markupKey(WlApp& app, std::uint32_t keysym, const std::string& text) {
    WlMarkup& m = *app.markup;
    switch (applyKey(m.spots, {keysym, text}, app.drag.dragging)) {
        case KeyOutcome::ignored:
            return;
        case KeyOutcome::cancel:
            cancelShot(app);
            return;
        case KeyOutcome::finish:
            finishNow(app);
            return;
        case KeyOutcome::changed:
            break;
    }
    if (m.spots.empty()) m.spotsOn = 0;
    m.hint = hintFor(m.spots);
    refresh(app);
}

void markupRedraw(WlScreen& screen) {
    WlApp& app = *screen.app;
    if (!app.markup) return;
    ScreenPaint& p = app.markup->painted[screen.name];
    for (auto& pending : p.pending) addArea(pending, uprightBounds(screen));
    present(app, screen);
}

void markupReleased(WlScreen& screen) {
    WlApp& app = *screen.app;
    auto found = app.markup->painted.find(screen.name);
    // The buffer given back catches up only when a change is waiting: the
    // other one shows the shot as it is.
    if (found != app.markup->painted.end() && found->second.waiting) present(app, screen);
}

bool markupScreenLost(WlApp& app, WlScreen& screen) {
    WlMarkup& m = *app.markup;
    m.painted.erase(screen.name);
    if (!onSpotsScreen(m, screen) || m.spots.empty()) return false;
    cancelShot(app, "the screen of the spots went away, so the shot is cancelled");
    return true;
}

std::optional<std::chrono::steady_clock::time_point> markupFrameDue(const WlApp& app) {
    std::optional<std::chrono::steady_clock::time_point> due;
    if (!app.markup) return due;
    for (const auto& [name, p] : app.markup->painted)
        if (auto late = p.frames.due(); p.heldForFrame && late && (!due || *late < *due))
            due = late;
    return due;
}

void showLateMarkup(WlApp& app) {
    if (!app.markup) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto& screen : app.screens) {
        auto found = app.markup->painted.find(screen->name);
        if (found != app.markup->painted.end() && found->second.heldForFrame &&
            found->second.frames.late(now))
            present(app, *screen);
    }
}

bool markupHasSpots(const WlApp& app) {
    return app.markup && !app.markup->spots.empty();
}

std::optional<FinishedShot> finishMarkup(WlApp& app) {
    WlMarkup& m = *app.markup;
    WlScreen* screen = findScreen(app, m.spotsOn);
    if (!screen || !screen->frozen || m.spots.empty()) return std::nullopt;
    const WallTime shotTime = std::chrono::system_clock::now();
    std::optional<FinishedShot> finished;
    // Running out of memory for the pictures ends this shot, as on X11,
    // never the process.
    try {
        Picture frozen = pictureInPlace(*screen->frozen);
        std::optional<Picture> turned;
        if (screen->shotTransform != transformNormal)
            turned = upright(frozen, screen->shotTransform);
        const Picture& picture = turned ? *turned : frozen;
        std::vector<MarkedSpot> spots;
        // The note only where the compositor could not say what lies under
        // any spot; a spot over the bare desktop just names no window.
        bool told = false;
        for (const Spot& s : m.spots.spots()) {
            const Rectangle r = s.rect.intersect(picture.rect());
            const WindowAnswer answer = windowAt(layoutCentre(*screen, r));
            const std::optional<NamedWindow>& under = answer.window;
            told = told || answer.told;
            spots.push_back({r, s.note.text(), under ? under->app : "", under ? under->title : ""});
        }
        // The pictures are marked at scale 1, whatever the overlay showed.
        TextSet* fonts = textFor(m, 1);
        auto files = writeShot(markedShot(picture, spots, shotTime, told ? "" : waylandNote,
                                          fonts ? fonts->numbers.get() : nullptr),
                               app.config);
        if (!files) {
            tellNotWritten(files.error());
        } else {
            TextJob reading = readingOf(*files, picture, app.config);
            finished = FinishedShot{std::move(*files), std::move(reading)};
        }
    } catch (const std::bad_alloc&) {
        reportFailure("Could not take the picture.",
                      "could not take the picture: there was not enough memory for it");
    }
    // The text libraries go with the shot: the process may serve the
    // clipboard for minutes.
    m.texts.clear();
    m.started = false;  // and are not opened again
    return finished;
}

}  // namespace peekaroo::wayland
