// The overlay composed by the compositor: the dimmed picture painted once
// into the overlay surface's one buffer, and above it synchronized
// subsurfaces: the frozen buffer itself cropped by its viewport, the dimmed
// buffer twice more, and the outline's bands cropped from two strips of its
// colour. A drag motion only moves and crops them and commits the parent
// once, so no pixel is written while the user drags.
//
// Every crop starts at its buffer's own origin: wlroots' pixman renderer
// (sway 1.7) ignores where a crop starts. The frozen layer shows all from
// the origin to the selection's far corner, and the two dimmed layers cover
// again what of that lies before the selection's near edges. A band's strip
// holds the outline's colour at its origin, and a band on the near side is
// shown mirrored so that its crop too starts at the selection.
//
// Subsurfaces sit on whole surface units. Where the outline is not a whole
// number of units thick (scale 2), each piece is rounded out to whole units
// and the rest of its strip is transparent, and the corners are pieces of
// their own: a band rounded out along the selection's edge would cover
// pixels beyond the outline's corner.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

#include "render/render.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"

namespace peekaroo::wayland {
namespace {

constexpr std::size_t frozenLayer = 0;
constexpr std::size_t firstBand = 3;
// Left, right, top, bottom; then the corners top left, top right, bottom
// left, bottom right where they are pieces of their own.
constexpr std::size_t bands = 4, corners = 4;

// Buffer pixels per surface unit where every whole unit is a whole number
// of pixels on the output, else 0.
int pixelsPerUnit(const wlScreen& screen) {
    if (screen.stretched || screen.fraction > 0 || screen.bufferWidth > 0) return 0;
    const Rectangle seen = uprightBounds(screen);
    const int k = screen.scale >= 2 ? screen.scale : 1;
    if (seen.width() % k != 0 || seen.height() % k != 0) return 0;
    return k;
}

// The outline's thickness rounded up to whole units, in pixels: its strips'
// width, of which the outline colour fills the first `outlineThickness`.
int pieceThickness(int k) {
    if (k <= 1) return outlineThickness;
    return (outlineThickness + k - 1) / k * k;
}

bool separateCorners(const wlScreen& screen) {
    return pieceThickness(pixelsPerUnit(screen)) != outlineThickness;
}

std::size_t layerCount(const wlScreen& screen) {
    return firstBand + bands + (separateCorners(screen) ? corners : 0);
}

// Upright picture pixels in surface units, rounded out to whole units
// (exact for the picture's layers: the pointer only reaches whole units).
Rectangle toUnits(const wlScreen& screen, Rectangle r) {
    const int k = pixelsPerUnit(screen);
    if (k <= 1 || r.empty()) return r;
    return {r.x0 / k, r.y0 / k, (r.x1 + k - 1) / k, (r.y1 + k - 1) / k};
}

// How each outline piece shows its strip: mirrored so that the strip's
// origin, where the colour is, lies against the selection.
constexpr std::uint32_t mirrorX = 4, mirrorY = 6, halfTurn = 2;
std::uint32_t pieceTransform(std::size_t piece) {
    constexpr std::uint32_t turns[bands + corners] = {
        mirrorX, transformNormal, mirrorY, transformNormal,  // bands
        halfTurn, mirrorY, mirrorX, transformNormal,         // corners
    };
    return turns[piece];
}

// The whole of a newly attached buffer, in surface units: the viewport
// sets the surface's size.
void damageAll(wl_surface* surface, Rectangle units) {
    wl_surface_damage(surface, 0, 0, units.width(), units.height());
}

// One layer onto `units` (surface units), cropped to `source` in its
// buffer's pixels after its transform (empty: the whole buffer); hidden
// when `units` is empty. Only what changed is sent. True when the layer
// needs a commit.
bool place(composedLayer& layer, wl_buffer* buffer, Rectangle units, Rectangle source) {
    wl_surface* surface = layer.surface.get();
    if (units.empty()) {
        if (!layer.mapped) return false;
        wl_surface_attach(surface, nullptr, 0, 0);
        layer.mapped = false;
        return true;
    }
    const bool fresh = !layer.mapped;
    if (fresh) {
        wl_surface_attach(surface, buffer, 0, 0);
        damageAll(surface, units);
        layer.mapped = true;
    }
    bool changed = fresh;
    if (fresh || units.x0 != layer.units.x0 || units.y0 != layer.units.y0)
        wl_subsurface_set_position(layer.subsurface.get(), units.x0, units.y0);
    if (fresh || units.width() != layer.units.width() || units.height() != layer.units.height()) {
        wp_viewport_set_destination(layer.viewport.get(), units.width(), units.height());
        changed = true;
    }
    if (!source.empty() && (fresh || source != layer.source)) {
        wp_viewport_set_source(layer.viewport.get(), wl_fixed_from_int(source.x0),
                               wl_fixed_from_int(source.y0), wl_fixed_from_int(source.width()),
                               wl_fixed_from_int(source.height()));
        changed = true;
    }
    layer.units = units;
    layer.source = source;
    return changed;
}

// A strip of `w` x `h` pixels: the outline's colour within `red` of its
// origin, transparent beyond.
Result<shmBuffer> makeStrip(wlApp& app, int w, int h, Rectangle red, bool transparent) {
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

bool canCompose(const wlApp& app, const wlScreen& screen) {
    return app.subcompositor && app.viewporter && screen.frozen && pixelsPerUnit(screen) > 0;
}

Result<void> makeLayers(wlApp& app, wlScreen& screen) {
    // The outline's bands come out of two strips as long as the output's
    // longer side, and its corners out of a square, cropped, never
    // stretched: a stretched pixel's edges are sampled differently by each
    // renderer.
    const Rectangle all = uprightBounds(screen);
    const int longest = std::max(all.width(), all.height());
    const int t = outlineThickness, p = pieceThickness(pixelsPerUnit(screen));
    const bool padded = p != t;
    struct strip {
        std::optional<shmBuffer>* buffer;
        int w, h;
        Rectangle red;
    };
    const strip strips[] = {{&screen.outlineRow, longest, p, {0, 0, longest, t}},
                            {&screen.outlineColumn, p, longest, {0, 0, t, longest}},
                            {&screen.outlineCorner, p, p, {0, 0, t, t}}};
    for (const strip& s : strips) {
        if (*s.buffer || (s.buffer == &screen.outlineCorner && !padded)) continue;
        auto made = makeStrip(app, s.w, s.h, s.red, padded);
        if (!made) return std::unexpected(made.error());
        *s.buffer = std::move(*made);
    }
    // The pointer passes through to the overlay: its positions stay in the
    // overlay surface's units whatever lies above.
    owned<wl_region> none(wl_compositor_create_region(app.compositor.get()));
    const std::size_t count = layerCount(screen);
    for (std::size_t i = 0; i < screen.layers.size(); ++i) {
        composedLayer& layer = screen.layers[i];
        layer = {};
        if (i >= count) continue;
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
            i < firstBand ? screen.shotTransform : pieceTransform(i - firstBand);
        if (turn != transformNormal)
            wl_surface_set_buffer_transform(layer.surface.get(), std::int32_t(turn));
        wl_surface_commit(layer.surface.get());
    }
    return {};
}

void compose(wlScreen& screen, Rectangle selection) {
    const Rectangle all = uprightBounds(screen);
    const Rectangle sel = selection.intersect(all);
    const Rectangle grown = sel.grow(outlineThickness).intersect(all);
    // The crops in the buffers' own pixels, from their origin, and back in
    // the upright pixels of the surface, where they are placed.
    const int w = screen.frozen->width, h = screen.frozen->height;
    const std::uint32_t turn = screen.shotTransform;
    const Rectangle stored = storedRect(turn, sel, all.width(), all.height());
    auto fromOrigin = [&](int x1, int y1) {
        return uprightRect(turn, Rectangle{0, 0, x1, y1}.intersect({0, 0, w, h}), w, h);
    };
    // The bands each cut at the output's edges: where the corners are
    // pieces of their own, the bands run along the selection's edges only;
    // else left and right take the whole height with the corners.
    const bool own = separateCorners(screen);
    const int ry0 = own ? sel.y0 : grown.y0, ry1 = own ? sel.y1 : grown.y1;
    const Rectangle areas[] = {
        fromOrigin(stored.x1, stored.y1),
        fromOrigin(stored.x1, stored.y0),
        fromOrigin(stored.x0, stored.y1),
        Rectangle{grown.x0, ry0, sel.x0, ry1}.intersect(all),
        Rectangle{sel.x1, ry0, grown.x1, ry1}.intersect(all),
        Rectangle{sel.x0, grown.y0, sel.x1, sel.y0}.intersect(all),
        Rectangle{sel.x0, sel.y1, sel.x1, grown.y1}.intersect(all),
        Rectangle{grown.x0, grown.y0, sel.x0, sel.y0}.intersect(all),
        Rectangle{sel.x1, grown.y0, grown.x1, sel.y0}.intersect(all),
        Rectangle{grown.x0, sel.y1, sel.x0, grown.y1}.intersect(all),
        Rectangle{sel.x1, sel.y1, grown.x1, grown.y1}.intersect(all),
    };
    static_assert(std::size(areas) == std::tuple_size_v<decltype(screen.layers)>);
    const int k = std::max(pixelsPerUnit(screen), 1);
    const std::size_t count = layerCount(screen);
    bool changed = false;
    for (std::size_t i = 0; i < count; ++i) {
        composedLayer& layer = screen.layers[i];
        if (!layer.surface) return;
        const Rectangle area = sel.empty() ? Rectangle{} : areas[i];
        const Rectangle units = toUnits(screen, area);
        Rectangle source = area;
        wl_buffer* buffer = nullptr;
        if (i == frozenLayer) {
            buffer = screen.frozen->shm.buffer.get();
        } else if (i < firstBand) {
            buffer = screen.buffers[0]->shm.buffer.get();
        } else {
            // A piece's crop is the pixels of its whole units from its
            // strip's origin, named after the strip's mirroring.
            const std::size_t piece = i - firstBand;
            const shmBuffer& strip = piece >= bands ? *screen.outlineCorner
                                     : piece < 2    ? *screen.outlineColumn
                                                    : *screen.outlineRow;
            buffer = strip.buffer.get();
            source = uprightRect(pieceTransform(piece),
                                 Rectangle{0, 0, units.width() * k, units.height() * k},
                                 strip.width, strip.height);
        }
        const Rectangle before = layer.mapped ? layer.units : Rectangle{};
        if (place(layer, buffer, units, area.empty() ? Rectangle{} : source)) {
            wl_surface_commit(layer.surface.get());
            changed = true;
        }
        // Where a layer was and is now, declared on the overlay: a
        // compositor may repaint a moved subsurface only where it lands.
        const Rectangle after = layer.mapped ? layer.units : Rectangle{};
        if (before != after) {
            const Rectangle both = unite(before, after);
            wl_surface_damage(screen.surface.get(), both.x0, both.y0, both.width(),
                              both.height());
            changed = true;
        }
    }
    if (changed) wl_surface_commit(screen.surface.get());
}

void dropLayers(wlScreen& screen) {
    // Children before their parent, each viewport before its surface.
    for (composedLayer& layer : screen.layers) {
        layer.viewport.reset();
        layer.subsurface.reset();
        layer.surface.reset();
        layer.mapped = false;
    }
}

}  // namespace peekaroo::wayland
