// The overlay: one surface per frozen screen (a layer-shell surface above
// everything, else a fullscreen toplevel) showing the picture dimmed. Where
// the compositor can compose it (compose.cpp) one buffer is painted once and
// the drag only moves subsurfaces; else two buffers are painted in turn so we
// never draw into one the compositor reads.
#include "wayland/overlay.hpp"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "core/report.hpp"
#include "markup/decor.hpp"
#include "markup/typeset.hpp"
#include "wayland/compose.hpp"
#include "wayland/cursor.hpp"
#include "wayland/layout.hpp"
#include "wayland/markup.hpp"
#include "wayland/pixels.hpp"
#include "wayland/shm.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"
#include "wayland/wire.hpp"

namespace peekaroo::wayland {
namespace {

void show(WlScreen& screen, Rectangle selection);
void showDimmed(WlScreen& screen);
void attachDamaged(WlScreen& screen, WlBuffer& buffer, Rectangle damage);

constexpr const char* appId = "org.peekaroo.Peekaroo";
constexpr std::uint32_t anchorTopLeft =
    ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
constexpr std::uint32_t anchorAllEdges =
    anchorTopLeft | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT;

void handleBufferRelease(void* data, wl_buffer*) {
    auto* buffer = static_cast<WlBuffer*>(data);
    buffer->busy = false;
    WlScreen* screen = buffer->screen;
    if (!screen) return;
    (screen->app ? *screen->app->mode : singleShotMode).bufferReleased(*screen);
}

constexpr wl_buffer_listener bufferListener = {
    .release = &handleBufferRelease,
};

// Motions closer than this in the compositor's time, in ms (a pointer
// reporting more than 200 times a second), wait for frames; slower ones are
// shown as they come, since waiting for a frame costs a wake-up of its own.
constexpr std::uint32_t quickMotion = 5;

void composeFrame(WlScreen& screen, Rectangle selection, bool paced);

void handleFrameDone(void* data, wl_callback*, std::uint32_t) {
    auto* screen = static_cast<WlScreen*>(data);
    screen->frames.answered();
    if (auto waiting = std::exchange(screen->unshown, std::nullopt))
        composeFrame(*screen, *waiting, true);
}

constexpr wl_callback_listener frameListener = {
    .done = &handleFrameDone,
};

void composeFrame(WlScreen& screen, Rectangle selection, bool paced) {
    screen.unshown.reset();
    // The change replaces whatever the last frame was to show.
    screen.frames.answered();
    composeOverlay(screen, selection, paced ? &frameListener : nullptr);
}

void chooseViewport(WlApp& app, WlScreen& screen);

// The first configure paints; a later one that changes the surface's size
// (sway's fullscreen toplevel starts at 0x0) fits the picture to it again.
void handleSurfaceConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto* screen = static_cast<WlScreen*>(data);
    xdg_surface_ack_configure(surface, serial);
    const bool resized = screen->configuredWidth != screen->surfaceWidth ||
                         screen->configuredHeight != screen->surfaceHeight;
    screen->surfaceWidth = screen->configuredWidth;
    screen->surfaceHeight = screen->configuredHeight;
    if (!screen->ready) {
        firstPaint(*screen->app, *screen);
    } else if (resized) {
        chooseViewport(*screen->app, *screen);
        screen->app->mode->resized(*screen);
    }
}

constexpr xdg_surface_listener xdgSurfaceListener = {
    .configure = &handleSurfaceConfigure,
};

// The fullscreen size is what the scale handling needs; a close request is
// the user dismissing the overlay.
void handleToplevelConfigure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                             wl_array*) {
    auto* screen = static_cast<WlScreen*>(data);
    // A size no surface can have is the compositor's to choose, as 0 is.
    if (width > 0 && height > 0 && width <= largestSide && height <= largestSide) {
        screen->configuredWidth = width;
        screen->configuredHeight = height;
    }
}

void handleToplevelClose(void* data, xdg_toplevel*) {
    auto* screen = static_cast<WlScreen*>(data);
    cancelShot(*screen->app);
}

void handleToplevelConfigureBounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void handleToplevelWmCapabilities(void*, xdg_toplevel*, wl_array*) {}

constexpr xdg_toplevel_listener toplevelListener = {
    .configure = &handleToplevelConfigure,
    .close = &handleToplevelClose,
    .configure_bounds = &handleToplevelConfigureBounds,
    .wm_capabilities = &handleToplevelWmCapabilities,
};

void handleLayerConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                          std::uint32_t width, std::uint32_t height) noexcept {
    auto* screen = static_cast<WlScreen*>(data);
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    // A size no surface can have is not taken: the picture's size stands.
    constexpr std::uint32_t side = largestSide;
    if (!screen->ready && width > 0 && height > 0 && width <= side && height <= side) {
        screen->surfaceWidth = std::int32_t(width);
        screen->surfaceHeight = std::int32_t(height);
    }
    firstPaint(*screen->app, *screen);
}

// wlroots closes the layer of an output it takes away, before or after the
// output's global goes: either way only that screen's overlay ends. The
// layer is still delivering this event, so it is destroyed after it.
void handleLayerClosed(void* data, zwlr_layer_surface_v1*) noexcept {
    static_cast<WlScreen*>(data)->closed = true;
}

constexpr zwlr_layer_surface_v1_listener layerListener = {
    .configure = &handleLayerConfigure,
    .closed = &handleLayerClosed,
};

// The picture's pixels as the buffers hold them.
Rectangle bounds(const WlScreen& screen) {
    if (screen.frozen) return screen.frozen->rect();
    return {0, 0, screen.width, screen.height};
}

// The overlay's buffers: the picture at their top left, larger than it
// where the output's pixels are met only by a larger surface.
Rectangle bufferBounds(const WlScreen& screen) {
    if (screen.bufferWidth > 0 && screen.bufferHeight > 0)
        return {0, 0, screen.bufferWidth, screen.bufferHeight};
    return bounds(screen);
}

std::size_t bufferStride(const WlScreen& screen) {
    return std::size_t(bufferBounds(screen).width()) * 4;
}

// A rectangle of buffer pixels in surface units, rounded outwards, for
// compositors without wl_surface.damage_buffer.
void damageSurface(const WlScreen& screen, Rectangle area) {
    const Rectangle all = bounds(screen);
    // A padded buffer is upright: the viewport stretches all of it.
    const Rectangle seen = screen.bufferWidth > 0 ? bufferBounds(screen) : uprightBounds(screen);
    area = uprightRect(screen.shotTransform, area, all.width(), all.height());
    double sx = 1, sy = 1;
    if (screen.stretched && seen.width() > 0 && seen.height() > 0) {
        sx = double(screen.surfaceWidth) / seen.width();
        sy = double(screen.surfaceHeight) / seen.height();
    } else if (screen.scale > 1) {
        sx = sy = 1.0 / screen.scale;
    }
    int x0 = int(std::floor(area.x0 * sx)), y0 = int(std::floor(area.y0 * sy));
    int x1 = int(std::ceil(area.x1 * sx)), y1 = int(std::ceil(area.y1 * sy));
    wl_surface_damage(screen.surface.get(), x0, y0, x1 - x0, y1 - y0);
}

// Why a request that makes an overlay object could not be sent.
std::string layerFailure(WlApp& app) {
    return "could not make the drag layer: " + connectionError(app.display.get()).message;
}

void makeSurface(WlApp& app, WlScreen& screen) {
    screen.surface.reset(wl_compositor_create_surface(app.compositor.get()));
    if (!screen.surface) {
        failRun(app, layerFailure(app));
        return;
    }
    if (app.layerShell) {
        screen.layer.reset(zwlr_layer_shell_v1_get_layer_surface(
            app.layerShell.get(), screen.surface.get(), screen.output.get(),
            ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "peekaroo"));
        if (auto sent = requestSent(app.display.get(), screen.layer.get()); !sent) {
            failRun(app, "could not make the drag layer: " + sent.error().message);
            return;
        }
        zwlr_layer_surface_v1_add_listener(screen.layer.get(), &layerListener, &screen);
        // At scale 1 the mode, turned as the user sees it, is the surface's
        // size. Above it the logical size is not always mode / scale
        // (fractional scales): where the output's logical size is known, a
        // surface that covers every output pixel, anchored at the top left
        // only (opposite anchors would centre a surface larger than the
        // output, a unit off), over buffers held upright; else the four
        // anchors stretch the surface and the configure tells its size.
        const Rectangle all = uprightBounds(screen);
        auto fit = screen.scale > 1 && screen.shotTransform == transformNormal
                       ? fractionalFit(screen, all.width(), all.height())
                       : std::nullopt;
        zwlr_layer_surface_v1* layer = screen.layer.get();
        zwlr_layer_surface_v1_set_anchor(layer, fit ? anchorTopLeft : anchorAllEdges);
        zwlr_layer_surface_v1_set_exclusive_zone(layer, -1);
        zwlr_layer_surface_v1_set_keyboard_interactivity(
            layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
        if (screen.scale <= 1) {
            const Rectangle seen = uprightBounds(screen.transform, screen.width, screen.height);
            zwlr_layer_surface_v1_set_size(layer, std::uint32_t(seen.width()),
                                           std::uint32_t(seen.height()));
        } else if (fit) {
            screen.fraction = fit->scale;
            screen.bufferWidth = fit->bufferWidth;
            screen.bufferHeight = fit->bufferHeight;
            zwlr_layer_surface_v1_set_size(layer, std::uint32_t(fit->surfaceWidth),
                                           std::uint32_t(fit->surfaceHeight));
        } else {
            zwlr_layer_surface_v1_set_size(layer, 0, 0);
        }
    } else {
        screen.xdgSurf.reset(xdg_wm_base_get_xdg_surface(app.wmBase.get(), screen.surface.get()));
        if (!screen.xdgSurf) {
            failRun(app, layerFailure(app));
            return;
        }
        xdg_surface_add_listener(screen.xdgSurf.get(), &xdgSurfaceListener, &screen);
        screen.xdgTop.reset(xdg_surface_get_toplevel(screen.xdgSurf.get()));
        if (!screen.xdgTop) {
            failRun(app, layerFailure(app));
            return;
        }
        xdg_toplevel_add_listener(screen.xdgTop.get(), &toplevelListener, &screen);
        xdg_toplevel_set_title(screen.xdgTop.get(), "Peekaroo");
        xdg_toplevel_set_app_id(screen.xdgTop.get(), appId);
        xdg_toplevel_set_fullscreen(screen.xdgTop.get(), screen.output.get());
    }
    wl_surface_set_buffer_scale(screen.surface.get(), screen.scale);
    // The buffers hold the picture turned as it was captured: the compositor
    // shows them upright without turning them again (capture made the
    // picture upright where the compositor cannot be told).
    if (screen.shotTransform != transformNormal)
        wl_surface_set_buffer_transform(screen.surface.get(), std::int32_t(screen.shotTransform));
    wl_surface_commit(screen.surface.get());
}

// Where the configured surface times the scale is not the picture (a
// fractional scale, an odd size), the viewporter stretches the whole picture
// over the surface so the overlay covers the output at full detail.
void chooseViewport(WlApp& app, WlScreen& screen) {
    const Rectangle all = uprightBounds(screen);
    if (screen.surfaceWidth <= 0 || screen.surfaceHeight <= 0) return;
    const bool fits = std::int64_t(screen.surfaceWidth) * screen.scale == all.width() &&
                      std::int64_t(screen.surfaceHeight) * screen.scale == all.height();
    if (fits || !app.viewporter) {
        if (screen.viewport) {
            screen.viewport.reset();
            wl_surface_set_buffer_scale(screen.surface.get(), screen.scale);
        }
        screen.stretched = false;
        return;
    }
    if (!screen.viewport)
        screen.viewport.reset(wp_viewporter_get_viewport(app.viewporter.get(), screen.surface.get()));
    if (!screen.viewport) return;
    screen.stretched = true;
    wl_surface_set_buffer_scale(screen.surface.get(), 1);
    wp_viewport_set_destination(screen.viewport.get(), screen.surfaceWidth, screen.surfaceHeight);
}

std::unique_ptr<WlBuffer> adopt(ShmBuffer&& shm, WlScreen* screen) {
    auto buffer = std::make_unique<WlBuffer>();
    buffer->shm = std::move(shm);
    buffer->screen = screen;
    wl_buffer_add_listener(buffer->shm.buffer.get(), &bufferListener, buffer.get());
    return buffer;
}

markup::Typesetter* askedFont(WlApp& app, int size) {
    for (auto& [at, font] : app.askedFonts)
        if (at == size) return font.get();
    if (app.askedFontsFailed) return nullptr;
    auto opened = markup::Typesetter::open(size);
    if (!opened) {
        report("the question cannot be drawn: " + opened.error().message);
        app.askedFontsFailed = true;
        return nullptr;
    }
    app.askedFonts.emplace_back(size, std::move(*opened));
    return app.askedFonts.back().second.get();
}

// The question's line of an agent's single shot, drawn into `buffer` over
// the dimmed picture; composed once per screen, then copied.
void drawAsked(WlApp& app, WlScreen& screen, WlBuffer& buffer) {
    if (!app.agent || app.mode != &singleShotMode || !screen.frozen) return;
    if (!screen.askedTile) {
        const double scale = unitScale(screen);
        markup::Typesetter* notes = askedFont(app, markup::scaled(markup::noteTextSize, scale));
        if (!notes) return;
        const Rectangle seen = uprightBounds(screen);
        const markup::SpotList none;
        markup::Scene scene;
        scene.spots = &none;
        scene.hintArea = seen;
        scene.hint = markup::askedHint(app.agent->ask.clientName, app.agent->ask.question,
                                       markup::hintAsked);
        scene.scale = scale;
        const auto items = markup::layout(scene, notes, nullptr, seen);
        for (const markup::DecorItem& item : items) {
            if (item.kind != markup::DecorKind::hint) continue;
            screen.askedBox = item.box.intersect(seen);
            drawUpright(screen, buffer, screen.askedBox, [&](Picture& tile, Rectangle at) {
                markup::composeDecor(tile, at, scene, items, notes, nullptr);
                screen.askedTile = tile.clone();
            });
        }
        return;
    }
    drawUpright(screen, buffer, screen.askedBox, [&](Picture& tile, Rectangle) {
        if (screen.askedTile->width == tile.width && screen.askedTile->height == tile.height)
            tile = screen.askedTile->clone();
    });
}

// One of the screen's buffers showing the whole picture dimmed.
Result<std::unique_ptr<WlBuffer>> dimmedBuffer(WlApp& app, WlScreen& screen) {
    const Rectangle all = bufferBounds(screen);
    auto made = newBuffer(app, &screen, all.width(), all.height());
    if (!made) return fail("could not make the drag layer's picture: " + made.error().message);
    std::unique_ptr<WlBuffer> buffer = std::move(*made);
    if (screen.frozen)
        paintDimmed(buffer->shm.memory.data(), buffer->shm.memory.size(), screen.frozen->pixels(),
                    bufferStride(screen));
    drawAsked(app, screen, *buffer);
    return buffer;
}

}  // namespace

Result<std::unique_ptr<WlBuffer>> newBuffer(WlApp& app, WlScreen* screen, int width, int height) {
    std::optional<AnonymousMemory> spare;
    if (screen) spare = std::exchange(screen->spare, std::nullopt);
    const std::size_t size = std::size_t(width) * std::size_t(height) * 4;
    if (spare && spare->memory.size() != size) spare.reset();  // before more is mapped
    auto shm = spare
                   ? makeShmBuffer(app.shm.get(), std::move(*spare), width, height, width * 4,
                                   WL_SHM_FORMAT_XRGB8888)
                   : makeShmBuffer(app.shm.get(), width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
    if (!shm) return std::unexpected(shm.error());
    return adopt(std::move(*shm), screen);
}

void showOverlay(WlApp& app) {
    for (auto& screen : app.screens) {
        if (!screen->frozen) continue;
        makeSurface(app, *screen);
        if (app.outcome == RunEnd::failed) return;
    }
    (void)roundTrip(app.display.get());
}

void firstPaint(WlApp& app, WlScreen& screen) {
    if (screen.ready) return;
    screen.ready = true;
    chooseViewport(app, screen);
    auto first = dimmedBuffer(app, screen);
    if (!first) {
        failRun(app, first.error().message);
        return;
    }
    screen.buffers[0] = std::move(*first);
    screen.next = 0;
    // A marked-up shot paints its notes and badges itself.
    if (app.mode->composes && canCompose(app, screen)) {
        if (auto made = makeLayers(app, screen); !made) {
            failRun(app, "could not make the drag layer's picture: " + made.error().message);
            return;
        }
        screen.composed = true;
        showDimmed(screen);
        wl_display_flush(app.display.get());
        return;
    }
    paintOverlay(app, screen, {});
    // The second buffer waits until every screen shows its overlay.
    wl_display_flush(app.display.get());
}

void prepareSecondBuffers(WlApp& app) {
    for (auto& screen : app.screens) {
        if (!screen->ready || screen->composed || screen->buffers[1] || !screen->buffers[0])
            continue;
        auto second = dimmedBuffer(app, *screen);
        if (!second) {
            failRun(app, second.error().message);
            return;
        }
        screen->buffers[1] = std::move(*second);
    }
}

void paintOverlay(WlApp& app, WlScreen& screen, Rectangle selection) {
    const Rectangle seen = uprightBounds(screen);
    if (screen.composed) {
        if (!screen.ready || !screen.surface) return;
        const auto now = std::chrono::steady_clock::now();
        if (screen.frames.holds(now)) {
            screen.unshown = selection.intersect(seen);
            return;
        }
        composeFrame(screen, selection.intersect(seen), app.motionGap < quickMotion);
        return;
    }
    show(screen, storedRect(screen.shotTransform, selection.intersect(seen), seen.width(),
                            seen.height()));
}

std::optional<std::chrono::steady_clock::time_point> lateFrameDue(const WlApp& app) {
    return app.mode->frameDue(app);
}

void showLateFrames(WlApp& app) {
    app.mode->showLateFrames(app);
}

void singleBufferReleased(WlScreen& screen) {
    if (!screen.waiting) return;
    Rectangle selection = *screen.waiting;
    screen.waiting.reset();
    show(screen, selection);
}

void singleResized(WlScreen& screen) {
    screen.damageAll = true;
    if (screen.composed)
        showDimmed(screen);
    else
        show(screen, screen.shown);
}

std::optional<std::chrono::steady_clock::time_point> singleFrameDue(const WlApp& app) {
    std::optional<std::chrono::steady_clock::time_point> due;
    for (const auto& screen : app.screens)
        if (auto late = screen->frames.due(); screen->unshown && late && (!due || *late < *due))
            due = late;
    return due;
}

void showLateSingle(WlApp& app) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& screen : app.screens)
        if (screen->unshown && screen->surface && screen->frames.late(now))
            composeFrame(*screen, *screen->unshown, true);
}

namespace {

// The selection, in the buffers' pixels, on the screen's overlay.
void show(WlScreen& screen, Rectangle selection) {
    if (!screen.ready || !screen.surface) return;
    auto usable = [&](int slot) { return screen.buffers[slot] && !screen.buffers[slot]->busy; };
    if (!usable(screen.next)) {
        if (!usable(1 - screen.next)) {
            screen.waiting = selection;
            return;
        }
        screen.next = 1 - screen.next;
    }
    screen.waiting.reset();
    WlBuffer& buffer = *screen.buffers[screen.next];
    std::uint8_t* data = buffer.shm.memory.data();
    const std::size_t size = buffer.shm.memory.size();
    const Rectangle all = bounds(screen);
    const std::size_t stride = bufferStride(screen);

    const RepaintPlan plan = planRepaint(buffer.drawn, screen.shown, selection, all);
    if (screen.frozen) {
        const PixelSource picture = screen.frozen->pixels();
        if (!plan.restore.empty()) repaintDimmed(data, size, picture, plan.restore, stride);
        // The restored dim may cover the question's line; a turned picture's
        // buffer pixels are not the line's upright ones, so it is drawn
        // again whenever anything was restored there.
        if (screen.askedTile && !plan.restore.empty() &&
            (screen.shotTransform != 0 || !plan.restore.intersect(screen.askedBox).empty()))
            drawAsked(*screen.app, screen, buffer);
        if (!plan.selection.empty()) {
            paintBright(data, size, picture, plan.selection, stride);
            paintFrame(data, size, all.width(), all.height(), plan.selection, outlineThickness,
                       stride);
        }
    }
    buffer.drawn = plan.selection;
    screen.shown = plan.selection;
    const Rectangle damage = std::exchange(screen.damageAll, false) ? all : plan.damage;

    buffer.busy = true;
    attachDamaged(screen, buffer, damage);
    screen.next = 1 - screen.next;
}

void attachDamaged(WlScreen& screen, WlBuffer& buffer, Rectangle damage) {
    wl_surface* surface = screen.surface.get();
    wl_surface_attach(surface, buffer.shm.buffer.get(), 0, 0);
    if (wl_surface_get_version(surface) >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION)
        wl_surface_damage_buffer(surface, damage.x0, damage.y0, damage.width(), damage.height());
    else
        damageSurface(screen, damage);
    wl_surface_commit(surface);
}

// The composed overlay's one buffer, shown whole; never during a drag.
void showDimmed(WlScreen& screen) {
    if (!screen.surface || !screen.buffers[0]) return;
    screen.damageAll = false;
    attachDamaged(screen, *screen.buffers[0], bounds(screen));
}

// `keepSurface` leaves the surface itself to the screen's end, for an
// output removed in the middle of a batch of events whose later ones may
// still name the surface (see the registry's global_remove).
void dropSurface(WlScreen& screen, bool keepSurface = false) {
    screen.waiting.reset();
    if (!screen.surface) return;
    screen.layer.reset();
    screen.frames.answered();
    screen.unshown.reset();
    dropLayers(screen);
    screen.viewport.reset();
    screen.xdgTop.reset();
    screen.xdgSurf.reset();
    if (!keepSurface) screen.surface.reset();
}

}  // namespace

void hideOverlay(WlApp& app) {
    dropCrosshair(app);
    app.keymap.reset();
    for (auto& screen : app.screens) dropSurface(*screen);
    (void)roundTrip(app.display.get());
}

void dropClosedOverlays(WlApp& app) {
    for (auto& screen : app.screens)
        if (std::exchange(screen->closed, false)) overlayLost(app, *screen, false);
}

void overlayLost(WlApp& app, WlScreen& screen, bool outputGone) {
    const bool shown = screen.surface != nullptr;
    dropSurface(screen, outputGone);
    // Destroyed buffers get no release events, so none can paint again.
    screen.buffers = {};
    screen.spare.reset();
    screen.outline = {};
    if (app.pointerScreen == &screen) app.pointerScreen = nullptr;
    if (app.drag.dragOn == &screen) {
        app.drag.dragOn = nullptr;
        if (app.drag.dragging) {
            cancelShot(app, "the screen of the drag went away, so the shot is cancelled");
            // A marked-up overlay's frame still asked for must not come
            // back to a screen that is about to be freed.
            app.mode->screenLost(app, screen);
            return;
        }
    }
    if (app.mode->screenLost(app, screen)) return;
    if (!shown) return;
    for (auto& other : app.screens)
        if (other->surface) return;
    // Nothing is left to drag on.
    cancelShot(app, outputGone ? "every screen went away, so the shot is cancelled" : "");
}

void releaseFrozenScreens(WlApp& app) {
    for (auto& screen : app.screens) {
        screen->buffers = {};
        screen->outline = {};
        screen->frozen.reset();
        screen->shot.reset();
        screen->spare.reset();
    }
    ::malloc_trim(0);
}

void releaseOverlayBuffers(WlApp& app) {
    for (auto& screen : app.screens) {
        screen->buffers = {};
        screen->spare.reset();
        screen->outline = {};
    }
}

}  // namespace peekaroo::wayland
