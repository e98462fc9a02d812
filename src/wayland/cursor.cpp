// The pointer over the overlay is a crosshair, whatever image it wore over
// the window it came from (an I-beam, a resize arrow, or none at all over a
// terminal that hides it while typing): the cursor theme's crosshair
// (XCURSOR_THEME, XCURSOR_SIZE) at the output's scale, else one drawn here.
#include "wayland/cursor.hpp"

#include <wayland-cursor.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "wayland/shm.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {
namespace {

constexpr int defaultSize = 24;  // libXcursor's and the toolkits' default

struct ThemeDeleter {
    void operator()(wl_cursor_theme* p) const noexcept { wl_cursor_theme_destroy(p); }
};

int cursorSize() {
    const char* text = std::getenv("XCURSOR_SIZE");
    if (!text) return defaultSize;
    int size = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), size);
    if (ec != std::errc{} || *end != '\0' || size <= 0 || size > 256) return defaultSize;
    return size;
}

}  // namespace

struct WlCursor {
    Owned<wl_surface> surface;
    int scale = 0;  // the scale the surface's image was made for; 0 before
    std::unique_ptr<wl_cursor_theme, ThemeDeleter> theme;
    std::optional<ShmBuffer> drawn;
    int hotspotX = 0, hotspotY = 0;  // in buffer pixels
};

void WlCursorDeleter::operator()(WlCursor* p) const noexcept {
    delete p;
}

namespace {

// A plus sign `size` pixels square, black one scale unit thick with a white
// rim one unit wide so it shows on dark and light pictures alike; its
// hotspot is the centre.
std::optional<ShmBuffer> drawCrosshair(WlApp& app, int size, int scale) {
    const int n = size | 1;  // odd, so the centre is a pixel
    auto made = makeShmBuffer(app.shm.get(), n, n, n * 4, WL_SHM_FORMAT_ARGB8888);
    if (!made) return std::nullopt;
    const int c = n / 2, core = scale / 2, rim = core + scale;
    auto* pixels = reinterpret_cast<std::uint32_t*>(made->memory.data());
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int dx = std::abs(x - c), dy = std::abs(y - c);
            std::uint32_t colour = 0;  // transparent
            if (dx <= core || dy <= core)
                colour = 0xFF000000u;
            else if (dx <= rim || dy <= rim)
                colour = 0xFFFFFFFFu;
            pixels[std::size_t(y) * std::size_t(n) + std::size_t(x)] = colour;
        }
    return std::move(*made);
}

// Gives the cursor surface the crosshair for `scale`; false when neither the
// theme nor the drawing gave one.
bool dress(WlApp& app, WlCursor& cursor, int scale) {
    cursor.theme.reset();
    cursor.drawn.reset();
    const int size = cursorSize() * scale;
    wl_buffer* buffer = nullptr;
    cursor.theme.reset(wl_cursor_theme_load(std::getenv("XCURSOR_THEME"), size, app.shm.get()));
    wl_cursor* crosshair =
        cursor.theme ? wl_cursor_theme_get_cursor(cursor.theme.get(), "crosshair") : nullptr;
    if (crosshair && crosshair->image_count > 0) {
        wl_cursor_image* image = crosshair->images[0];
        buffer = wl_cursor_image_get_buffer(image);
        cursor.hotspotX = int(image->hotspot_x);
        cursor.hotspotY = int(image->hotspot_y);
    }
    if (!buffer) {
        cursor.theme.reset();
        cursor.drawn = drawCrosshair(app, size, scale);
        if (!cursor.drawn) return false;
        buffer = cursor.drawn->buffer.get();
        cursor.hotspotX = cursor.hotspotY = cursor.drawn->width / 2;
    }
    wl_surface* surface = cursor.surface.get();
    wl_surface_set_buffer_scale(surface, scale);
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(surface);
    cursor.scale = scale;
    return true;
}

}  // namespace

void showCrosshair(WlApp& app, std::uint32_t serial, const WlScreen* screen) {
    if (!app.pointer || !app.compositor || !app.shm) return;
    if (!app.cursor) app.cursor.reset(new WlCursor);
    WlCursor& cursor = *app.cursor;
    if (!cursor.surface) {
        cursor.surface.reset(wl_compositor_create_surface(app.compositor.get()));
        if (!cursor.surface) return;
    }
    const int scale = screen && screen->scale > 1 ? screen->scale : 1;
    if (cursor.scale != scale && !dress(app, cursor, scale)) return;
    wl_pointer_set_cursor(app.pointer.get(), serial, cursor.surface.get(),
                          cursor.hotspotX / scale, cursor.hotspotY / scale);
}

void dropCrosshair(WlApp& app) {
    app.cursor.reset();
}

}  // namespace peekaroo::wayland
