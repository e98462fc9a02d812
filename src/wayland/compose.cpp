// The overlay composed by the compositor: the dimmed picture painted once
// into the overlay surface's one buffer, and above it synchronized
// subsurfaces: the frozen buffer itself cropped by its viewport, the dimmed
// buffer twice more, and the outline's four bands cropped from two strips of
// its colour. A drag motion only moves and crops them and commits the parent
// once, so no pixel is written while the user drags.
//
// Every crop starts at its buffer's own origin: wlroots' pixman renderer
// (sway 1.7) ignores where a crop starts. The frozen layer shows all from
// the origin to the selection's far corner, and the two dimmed layers cover
// again what of that lies before the selection's near edges.
#include <algorithm>
#include <cstring>

#include "render/render.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"

namespace peekaroo::wayland {
namespace {

constexpr std::size_t frozenLayer = 0;
constexpr std::size_t firstBand = 3;

// Buffer pixels per surface unit where every whole unit is a whole number
// of pixels on the output, else 0.
int pixelsPerUnit(const wlScreen& screen) {
    if (screen.stretched || screen.fraction > 0 || screen.bufferWidth > 0) return 0;
    const Rectangle seen = uprightBounds(screen);
    const int k = screen.scale >= 2 ? screen.scale : 1;
    if (seen.width() % k != 0 || seen.height() % k != 0) return 0;
    return k;
}

// Upright picture pixels in surface units. Exact wherever a selection can
// lie: the pointer only reaches whole units.
Rectangle toUnits(const wlScreen& screen, Rectangle r) {
    const int k = pixelsPerUnit(screen);
    if (k <= 1) return r;
    return {r.x0 / k, r.y0 / k, r.x1 / k, r.y1 / k};
}

// The whole of a newly attached buffer, in surface units: the viewport
// sets the surface's size.
void damageAll(wl_surface* surface, Rectangle units) {
    wl_surface_damage(surface, 0, 0, units.width(), units.height());
}

// One layer onto `area` (upright picture pixels), cropped to `source` in
// its buffer's pixels (empty: the whole buffer); hidden when `area` is
// empty. Only what changed is sent. True when the layer needs a commit.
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

}  // namespace

bool canCompose(const wlApp& app, const wlScreen& screen) {
    return app.subcompositor && app.viewporter && screen.frozen && pixelsPerUnit(screen) > 0 &&
           outlineThickness % pixelsPerUnit(screen) == 0;
}

Result<void> makeLayers(wlApp& app, wlScreen& screen) {
    // The outline's bands come out of two strips of its colour as long as the
    // output's longer side, cropped, never stretched: a stretched pixel's
    // edges are sampled differently by each renderer.
    const Rectangle all = uprightBounds(screen);
    const int longest = std::max(all.width(), all.height());
    const std::uint32_t colour = 0xFF000000u | (std::uint32_t(outlineColour[0]) << 16) |
                                 (std::uint32_t(outlineColour[1]) << 8) | outlineColour[2];
    for (int i = 0; i < 2; ++i) {
        std::optional<shmBuffer>& strip = i == 0 ? screen.outlineRow : screen.outlineColumn;
        if (strip) continue;
        const int w = i == 0 ? longest : outlineThickness;
        const int h = i == 0 ? outlineThickness : longest;
        auto made = makeShmBuffer(app.shm.get(), w, h, w * 4, WL_SHM_FORMAT_XRGB8888);
        if (!made) return std::unexpected(made.error());
        for (std::size_t p = 0; p < std::size_t(w) * std::size_t(h); ++p)
            std::memcpy(made->memory.data() + 4 * p, &colour, 4);
        strip = std::move(*made);
    }
    // The pointer passes through to the overlay: its positions stay in the
    // overlay surface's units whatever lies above.
    owned<wl_region> none(wl_compositor_create_region(app.compositor.get()));
    for (std::size_t i = 0; i < screen.layers.size(); ++i) {
        composedLayer& layer = screen.layers[i];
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
        if (i < firstBand && screen.shotTransform != transformNormal)
            wl_surface_set_buffer_transform(layer.surface.get(),
                                            std::int32_t(screen.shotTransform));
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
    // The bands: left and right the whole height with the corners, top and
    // bottom between them; each cut at the output's edges.
    const Rectangle areas[] = {
        fromOrigin(stored.x1, stored.y1),
        fromOrigin(stored.x1, stored.y0),
        fromOrigin(stored.x0, stored.y1),
        Rectangle{grown.x0, grown.y0, sel.x0, grown.y1}.intersect(all),
        Rectangle{sel.x1, grown.y0, grown.x1, grown.y1}.intersect(all),
        Rectangle{sel.x0, grown.y0, sel.x1, sel.y0}.intersect(all),
        Rectangle{sel.x0, sel.y1, sel.x1, grown.y1}.intersect(all),
    };
    bool changed = false;
    for (std::size_t i = 0; i < screen.layers.size(); ++i) {
        composedLayer& layer = screen.layers[i];
        if (!layer.surface) return;
        const Rectangle area = sel.empty() ? Rectangle{} : areas[i];
        const bool upright = i == firstBand || i == firstBand + 1;  // left, right
        wl_buffer* buffer = i == frozenLayer ? screen.frozen->shm.buffer.get()
                            : i < firstBand  ? screen.buffers[0]->shm.buffer.get()
                            : upright        ? screen.outlineColumn->buffer.get()
                                             : screen.outlineRow->buffer.get();
        // The crop is in the buffer's pixels after its turn, which are the
        // upright picture's; a band's is its size, from the strip's origin.
        const Rectangle source = i < firstBand ? area : Rectangle{0, 0, area.width(), area.height()};
        const Rectangle before = layer.mapped ? layer.units : Rectangle{};
        if (place(layer, buffer, toUnits(screen, area), area.empty() ? Rectangle{} : source)) {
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
