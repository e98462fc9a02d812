// The overlay composed by the compositor: the dimmed picture painted once
// into the overlay surface's one buffer, and above it synchronized
// subsurfaces: the frozen buffer itself cropped by its viewport, the dimmed
// buffer twice more, and the outline's four bands cropped from strips of its
// colour. A drag motion only moves and crops them and commits the parent
// once, so no pixel is written while the user drags.
//
// Every crop starts at its buffer's own origin: wlroots' pixman renderer
// (sway 1.7) ignores where a crop starts. The frozen layer shows all from
// the origin to the selection's far corner, and the two dimmed layers cover
// again what of that lies before the selection's near edges. A band's strip
// holds the outline's colour along its origin, and a band is shown turned so
// that its crop starts against the selection.
//
// Subsurfaces sit on whole surface units. Where the outline is not a whole
// number of units thick (scale 2), each band is rounded out to whole units
// and the rest of its strip is transparent. Each band then takes one corner
// of the outline, at the end its crop starts from, so that a strip's
// transparent end lies at its origin; where the outline is cut at the
// output's edge that end is not wanted, and the band shows a strip without.
#include "wayland/compose.hpp"

#include <algorithm>
#include <cstring>

#include "render/render.hpp"
#include "wayland/layout.hpp"
#include "wayland/shm.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"
#include "wayland/wire.hpp"

namespace peekaroo::wayland {
namespace {

constexpr std::size_t frozenLayer = 0;
constexpr std::size_t firstBand = 3;  // then left, right, top, bottom

// The outline's strips in WlScreen::outline.
constexpr std::size_t row = 0, column = 1, paddedRow = 2, paddedColumn = 3;

// Buffer pixels per surface unit where every whole unit is a whole number
// of pixels on the output, else 0.
int pixelsPerUnit(const WlScreen& screen) {
    if (screen.stretched || screen.fraction > 0 || screen.bufferWidth > 0) return 0;
    const Rectangle seen = uprightBounds(screen);
    const int k = screen.scale >= 2 ? screen.scale : 1;
    if (seen.width() % k != 0 || seen.height() % k != 0) return 0;
    return k;
}

// The outline's thickness rounded up to whole units, in pixels: the strips'
// width, of which the outline colour fills the first `outlineThickness`.
int stripThickness(int k) {
    if (k <= 1) return outlineThickness;
    return (outlineThickness + k - 1) / k * k;
}

bool padded(const WlScreen& screen) {
    return stripThickness(pixelsPerUnit(screen)) != outlineThickness;
}

// Upright picture pixels in surface units, rounded out to whole units
// (exact for the picture's layers: the pointer only reaches whole units).
Rectangle toUnits(const WlScreen& screen, Rectangle r) {
    const int k = pixelsPerUnit(screen);
    if (k <= 1 || r.empty()) return r;
    return {r.x0 / k, r.y0 / k, (r.x1 + k - 1) / k, (r.y1 + k - 1) / k};
}

// How each band (left, right, top, bottom) shows its strip: the strip's
// origin against the selection, and where the bands take a corner each, at
// that corner's end.
constexpr std::uint32_t mirrorX = 4, mirrorY = 6, halfTurn = 2;
std::uint32_t bandTransform(std::size_t band, bool corners) {
    constexpr std::uint32_t along[4] = {mirrorX, transformNormal, mirrorY, transformNormal};
    constexpr std::uint32_t turned[4] = {halfTurn, transformNormal, mirrorY, mirrorX};
    return corners ? turned[band] : along[band];
}

// One layer onto `units` (surface units) showing `buffer` (none: hidden),
// cropped to `source` in its buffer's pixels after its transform. Only what
// changed is sent: a hidden layer keeps its place and crop. True when the
// layer needs a commit.
bool place(ComposedLayer& layer, wl_buffer* buffer, Rectangle units, Rectangle source) {
    wl_surface* surface = layer.surface.get();
    if (!buffer) {
        if (!layer.shows) return false;
        wl_surface_attach(surface, nullptr, 0, 0);
        layer.shows = nullptr;
        return true;
    }
    bool changed = false;
    if (units.x0 != layer.units.x0 || units.y0 != layer.units.y0)
        wl_subsurface_set_position(layer.subsurface.get(), units.x0, units.y0);
    if (units.width() != layer.units.width() || units.height() != layer.units.height()) {
        wp_viewport_set_destination(layer.viewport.get(), units.width(), units.height());
        changed = true;
    }
    if (source != layer.source) {
        wp_viewport_set_source(layer.viewport.get(), wl_fixed_from_int(source.x0),
                               wl_fixed_from_int(source.y0), wl_fixed_from_int(source.width()),
                               wl_fixed_from_int(source.height()));
        changed = true;
    }
    if (buffer != layer.shows) {
        // The whole buffer is new to the surface; the viewport sets its size.
        wl_surface_attach(surface, buffer, 0, 0);
        wl_surface_damage(surface, 0, 0, units.width(), units.height());
        layer.shows = buffer;
        changed = true;
    }
    layer.units = units;
    layer.source = source;
    return changed;
}

// A strip of `w` x `h` pixels: the outline's colour within `red`,
// transparent around it.
Result<ShmBuffer> makeStrip(WlApp& app, int w, int h, Rectangle red, bool transparent) {
    auto made = makeShmBuffer(app.shm.get(), w, h, w * 4,
                              transparent ? WL_SHM_FORMAT_ARGB8888 : WL_SHM_FORMAT_XRGB8888);
    if (!made) return std::unexpected(made.error());
    const std::uint32_t colour = 0xFF000000u | (std::uint32_t(outlineColour[0]) << 16) |
                                 (std::uint32_t(outlineColour[1]) << 8) | outlineColour[2];
    const std::uint32_t clear = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::memcpy(
                made->memory.data() + 4 * (std::size_t(y) * std::size_t(w) + std::size_t(x)),
                red.contains(x, y) ? &colour : &clear, 4);
    return made;
}

}  // namespace

bool canCompose(const WlApp& app, const WlScreen& screen) {
    return app.subcompositor && app.viewporter && screen.frozen && pixelsPerUnit(screen) > 0;
}

Result<void> makeLayers(WlApp& app, WlScreen& screen) {
    // The bands come out of strips as long as the output's longer side,
    // cropped, never stretched: a stretched pixel's edges are sampled
    // differently by each renderer.
    const Rectangle all = uprightBounds(screen);
    const int longest = std::max(all.width(), all.height());
    const int t = outlineThickness, p = stripThickness(pixelsPerUnit(screen)), end = p - t;
    const bool corners = padded(screen);
    struct Strip {
        int w, h;
        Rectangle red;
    };
    const Strip strips[] = {{longest, p, {0, 0, longest, t}},
                            {p, longest, {0, 0, t, longest}},
                            {longest, p, {end, 0, longest, t}},
                            {p, longest, {0, end, t, longest}}};
    for (std::size_t i = 0; i < screen.outline.size(); ++i) {
        if (screen.outline[i] || (i >= paddedRow && !corners)) continue;
        auto made = makeStrip(app, strips[i].w, strips[i].h, strips[i].red, corners);
        if (!made) return std::unexpected(made.error());
        screen.outline[i] = std::move(*made);
    }
    // The pointer passes through to the overlay: its positions stay in the
    // overlay surface's units whatever lies above.
    Owned<wl_region> none(wl_compositor_create_region(app.compositor.get()));
    for (std::size_t i = 0; i < screen.layers.size(); ++i) {
        ComposedLayer& layer = screen.layers[i];
        layer = {};
        layer.surface.reset(wl_compositor_create_surface(app.compositor.get()));
        if (!layer.surface) return fail(connectionError(app.display.get()).message);
        layer.subsurface.reset(wl_subcompositor_get_subsurface(
            app.subcompositor.get(), layer.surface.get(), screen.surface.get()));
        layer.viewport.reset(wp_viewporter_get_viewport(app.viewporter.get(), layer.surface.get()));
        if (!layer.subsurface || !layer.viewport)
            return fail(connectionError(app.display.get()).message);
        // Synchronized (the default, said anyway): a motion shows in one
        // frame, with the parent's commit.
        wl_subsurface_set_sync(layer.subsurface.get());
        if (none) wl_surface_set_input_region(layer.surface.get(), none.get());
        // The frozen buffer is in the output's own turn, as the dimmed one.
        const std::uint32_t turn =
            i < firstBand ? screen.shotTransform : bandTransform(i - firstBand, corners);
        if (turn != transformNormal)
            wl_surface_set_buffer_transform(layer.surface.get(), std::int32_t(turn));
        wl_surface_commit(layer.surface.get());
    }
    return {};
}

void composeOverlay(WlScreen& screen, Rectangle selection, const wl_callback_listener* frameListener) {
    const Rectangle all = uprightBounds(screen);
    const Rectangle sel = selection.intersect(all);
    const Rectangle g = sel.grow(outlineThickness).intersect(all);
    // The crops in the buffers' own pixels, from their origin, and back in
    // the upright pixels of the surface, where they are placed.
    const int w = screen.frozen->width, h = screen.frozen->height;
    const std::uint32_t turn = screen.shotTransform;
    const Rectangle stored = storedRect(turn, sel, all.width(), all.height());
    auto fromOrigin = [&](int x1, int y1) {
        return uprightRect(turn, Rectangle{0, 0, x1, y1}.intersect({0, 0, w, h}), w, h);
    };
    // The bands, each cut at the output's edges: left and right the whole
    // height with the corners and top and bottom between them, or where the
    // strips have a transparent end, one corner each.
    const bool corners = padded(screen);
    const Rectangle bands[2][4] = {
        {{g.x0, g.y0, sel.x0, g.y1},
         {sel.x1, g.y0, g.x1, g.y1},
         {sel.x0, g.y0, sel.x1, sel.y0},
         {sel.x0, sel.y1, sel.x1, g.y1}},
        {{g.x0, sel.y0, sel.x0, g.y1},
         {sel.x1, g.y0, g.x1, sel.y1},
         {g.x0, g.y0, sel.x1, sel.y0},
         {sel.x0, sel.y1, g.x1, g.y1}},
    };
    const Rectangle areas[] = {
        fromOrigin(stored.x1, stored.y1),
        fromOrigin(stored.x1, stored.y0),
        fromOrigin(stored.x0, stored.y1),
        bands[corners][0].intersect(all),
        bands[corners][1].intersect(all),
        bands[corners][2].intersect(all),
        bands[corners][3].intersect(all),
    };
    const int k = std::max(pixelsPerUnit(screen), 1);
    bool changed = false;
    Rectangle damage;
    for (std::size_t i = 0; i < screen.layers.size(); ++i) {
        ComposedLayer& layer = screen.layers[i];
        if (!layer.surface) return;
        const Rectangle area = sel.empty() ? Rectangle{} : areas[i];
        const Rectangle units = toUnits(screen, area);
        Rectangle source = area;
        wl_buffer* buffer = nullptr;
        if (area.empty()) {
            // Hidden: no buffer.
        } else if (i == frozenLayer) {
            buffer = screen.frozen->shm.buffer.get();
        } else if (i < firstBand) {
            buffer = screen.buffers[0]->shm.buffer.get();
        } else {
            // A band rounded out along its length, at the corner it takes,
            // shows the strip with the transparent end; its crop is the
            // pixels of its whole units, named after the strip's turn.
            const std::size_t band = i - firstBand;
            const bool upright = band < 2;
            const bool rounded = upright ? (area.y0 % k != 0 || area.y1 % k != 0)
                                         : (area.x0 % k != 0 || area.x1 % k != 0);
            const std::size_t which =
                upright ? (corners && rounded ? paddedColumn : column)
                        : (corners && rounded ? paddedRow : row);
            const ShmBuffer& strip = *screen.outline[which];
            buffer = strip.buffer.get();
            source = uprightRect(bandTransform(band, corners),
                                 Rectangle{0, 0, units.width() * k, units.height() * k},
                                 strip.width, strip.height);
        }
        const Rectangle before = layer.shows ? layer.units : Rectangle{};
        if (place(layer, buffer, units, source)) {
            wl_surface_commit(layer.surface.get());
            changed = true;
        }
        // Where a layer was and is now, declared on the overlay: a
        // compositor may repaint a moved subsurface only where it lands.
        const Rectangle after = layer.shows ? layer.units : Rectangle{};
        if (before != after) damage = unite(damage, unite(before, after));
    }
    if (!damage.empty()) {
        wl_surface_damage(screen.surface.get(), damage.x0, damage.y0, damage.width(),
                          damage.height());
        changed = true;
    }
    if (!changed) return;
    if (frameListener)
        screen.frames.ask(screen.surface.get(), frameListener, &screen,
                          std::chrono::steady_clock::now());
    wl_surface_commit(screen.surface.get());
}

void dropLayers(WlScreen& screen) {
    // Children before their parent, each viewport before its surface.
    for (ComposedLayer& layer : screen.layers) {
        layer.viewport.reset();
        layer.subsurface.reset();
        layer.surface.reset();
        layer.shows = nullptr;
    }
}

}  // namespace peekaroo::wayland
