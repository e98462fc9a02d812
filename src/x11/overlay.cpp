#include "x11/overlay.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "feedback/feedback.hpp"
#include "x11/geometry.hpp"
#include "x11/pixels.hpp"

namespace peekaroo::x11 {

namespace {

// The red of the outline on a 24-bit true-colour visual.
constexpr std::uint32_t outlinePixel = 0xFF2D55;
constexpr std::uint32_t outlineWidth = 3;

constexpr std::uint16_t crosshairGlyph = 34;

std::uint8_t* bandBuffer(x11State& x, int width, int rows) {
    std::size_t bytes = std::size_t(width) * std::size_t(rows) * 4;
    if (x.band.size() < bytes) x.band.resize(bytes);
    return x.band.data();
}

void sendBand(x11State& x, xcb_drawable_t drawable, int width, int rows, int dx, int dy) {
    xcb_put_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x.gc, std::uint16_t(width),
                  std::uint16_t(rows), std::int16_t(dx), std::int16_t(dy), 0, x.screen->root_depth,
                  std::uint32_t(std::size_t(width) * std::size_t(rows) * 4), x.band.data());
}

// Uploads `part` of the frozen screen into `drawable` at (dx, dy), each band
// made by `convert` from the server bytes.
template <class Convert>
void upload(x11State& x, xcb_drawable_t drawable, int dx, int dy, const frozenScreen& screen,
            Rectangle part, Convert convert) {
    int width = part.width();
    int height = part.height();
    if (width <= 0 || height <= 0) return;
    int rows = bandRows(width);
    std::uint8_t* band = bandBuffer(x, width, rows);
    for (int b = 0; b < height; b += rows) {
        int n = std::min(rows, height - b);
        if (width == screen.width)  // whole rows lie back to back
            convert(screen.row(part.y0 + b), band, std::size_t(width) * std::size_t(n));
        else
            for (int i = 0; i < n; ++i)
                convert(screen.row(part.y0 + b + i) + std::size_t(part.x0) * 4,
                        band + std::size_t(i) * std::size_t(width) * 4, std::size_t(width));
        sendBand(x, drawable, width, n, dx, dy + b);
    }
}

}  // namespace

void makeCursor(x11State& x) {
    xcb_font_t font = xcb_generate_id(x.conn);
    static constexpr char name[] = "cursor";
    xcb_open_font(x.conn, font, sizeof name - 1, name);
    x.cursor = xcb_generate_id(x.conn);
    xcb_create_glyph_cursor(x.conn, x.cursor, font, font, crosshairGlyph, crosshairGlyph + 1, 0, 0,
                            0, 65535, 65535, 65535);
    xcb_close_font(x.conn, font);
}

void makeOverlay(x11State& x) {
    x.overlay = xcb_generate_id(x.conn);
    // Value order follows the mask bits: BackPixel, OverrideRedirect,
    // EventMask, Cursor.
    const std::uint32_t values[] = {0, 1,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE,
                                    x.cursor};
    xcb_create_window(
        x.conn, x.screen->root_depth, x.overlay, x.root, 0, 0, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen->root_visual,
        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_CURSOR, values);
    x.gc = xcb_generate_id(x.conn);
    const std::uint32_t gcValues[] = {outlinePixel, outlineWidth};
    xcb_create_gc(x.conn, x.gc, x.overlay, XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH, gcValues);
    // Copies from the root must see the windows on it; copies into the
    // overlay need no NoExpose event each.
    x.copyGc = xcb_generate_id(x.conn);
    const std::uint32_t copyValues[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
    xcb_create_gc(x.conn, x.copyGc, x.root, XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES,
                  copyValues);
}

frozenScreen captureRoot(x11State& x, xcb_pixmap_t copy) {
    frozenScreen screen;
    screen.width = x.screen->width_in_pixels;
    screen.height = x.screen->height_in_pixels;
    auto w = std::uint16_t(screen.width);
    auto h = std::uint16_t(screen.height);
    if (copy != 0) {
        xcb_grab_server(x.conn);
        xcb_copy_area(x.conn, x.root, copy, x.copyGc, 0, 0, 0, 0, w, h);
    }
    auto cookie = xcb_get_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root, 0, 0, w, h, 0xFFFFFFFFu);
    if (copy != 0) xcb_ungrab_server(x.conn);
    screen.image = reply<xcb_get_image_reply>(x.conn, cookie);
    // Data beyond the screen's pixels is ignored; too little is a failure.
    std::size_t need = screen.stride() * std::size_t(screen.height);
    if (screen.image && std::size_t(xcb_get_image_data_length(screen.image.get())) < need)
        screen.image.reset();
    return screen;
}

void putImage(x11State& x, xcb_drawable_t drawable, int dx, int dy, const frozenScreen& screen,
              Rectangle part) {
    upload(x, drawable, dx, dy, screen, part, serverToSent);
}

void begin(x11State& x) {
    int width = x.screen->width_in_pixels;
    int height = x.screen->height_in_pixels;
    xcb_pixmap_t bright = xcb_generate_id(x.conn);
    auto made = xcb_create_pixmap_checked(x.conn, x.screen->root_depth, bright, x.root,
                                          std::uint16_t(width), std::uint16_t(height));
    frozenScreen image = captureRoot(x, bright);
    // The GetImage reply has arrived, so this check costs no round trip.
    ErrorReply refused(xcb_request_check(x.conn, made));
    if (!image) {
        if (!refused) xcb_free_pixmap(x.conn, bright);
        notify("Peekaroo", "Could not take the picture.");
        return;
    }
    x.bright = refused ? 0 : bright;
    x.shotTime = std::chrono::system_clock::now();
    x.active = true;
    x.dragging = false;
    x.painted = {};

    x.backdrop = xcb_generate_id(x.conn);
    xcb_create_pixmap(x.conn, x.screen->root_depth, x.backdrop, x.root, std::uint16_t(width),
                      std::uint16_t(height));
    upload(x, x.backdrop, 0, 0, image, image.rect(), serverToDimmed);
    x.shot = std::move(image);

    xcb_change_window_attributes(x.conn, x.overlay, XCB_CW_BACK_PIXMAP, &x.backdrop);
    const std::uint32_t geometry[] = {0, 0, std::uint32_t(width), std::uint32_t(height),
                                      XCB_STACK_MODE_ABOVE};
    xcb_configure_window(x.conn, x.overlay,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         geometry);
    xcb_map_window(x.conn, x.overlay);

    // Both grabs go out together; a refusal is not fatal, the overlay still
    // gets whatever input reaches it.
    auto pointer = xcb_grab_pointer(
        x.conn, 0, x.overlay,
        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, x.overlay, x.cursor, XCB_CURRENT_TIME);
    auto keyboard = xcb_grab_keyboard(x.conn, 0, x.overlay, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                      XCB_GRAB_MODE_ASYNC);
    reply<xcb_grab_pointer_reply>(x.conn, pointer);
    reply<xcb_grab_keyboard_reply>(x.conn, keyboard);
}

void paint(x11State& x) {
    // Only the last drawing covers the background, so clearing it alone
    // looks the same as clearing the whole window, and spares the server a
    // full-screen copy on every motion.
    if (!x.painted.empty())
        xcb_clear_area(x.conn, 0, x.overlay, std::int16_t(x.painted.x0), std::int16_t(x.painted.y0),
                       std::uint16_t(x.painted.width()), std::uint16_t(x.painted.height()));
    x.painted = {};
    if (!x.dragging || !x.shot) return;
    paintPlan plan = planPaint(x.start, x.current, x.shot.rect());
    // The 3-pixel outline lies within 3 pixels round the selection.
    x.painted = plan.bright.grow(3).intersect(x.shot.rect());
    const Rectangle& r = plan.bright;
    if (!r.empty() && x.bright != 0)
        xcb_copy_area(x.conn, x.bright, x.overlay, x.copyGc, std::int16_t(r.x0), std::int16_t(r.y0),
                      std::int16_t(r.x0), std::int16_t(r.y0), std::uint16_t(r.width()),
                      std::uint16_t(r.height()));
    else if (!r.empty())
        putImage(x, x.overlay, r.x0, r.y0, x.shot, r);
    if (plan.outline) {
        xcb_rectangle_t box{std::int16_t(plan.outline->x), std::int16_t(plan.outline->y),
                            std::uint16_t(plan.outline->width),
                            std::uint16_t(plan.outline->height)};
        xcb_poly_rectangle(x.conn, x.overlay, x.gc, 1, &box);
    }
}

void cancel(x11State& x) {
    xcb_ungrab_pointer(x.conn, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(x.conn, XCB_CURRENT_TIME);
    xcb_unmap_window(x.conn, x.overlay);
    if (x.backdrop != 0) {
        xcb_free_pixmap(x.conn, x.backdrop);
        x.backdrop = 0;
    }
    if (x.bright != 0) {
        xcb_free_pixmap(x.conn, x.bright);
        x.bright = 0;
    }
    x.active = false;
    x.dragging = false;
    x.painted = {};
    x.shot = frozenScreen{};
    roundTrip(x.conn);
    releaseMemory();
}

void releaseMemory() {
    // A shot's pictures are several large blocks; malloc keeps freed ones
    // for reuse, which would leave the idle process tens of megabytes larger
    // after its first shots.
    malloc_trim(0);
}

}  // namespace peekaroo::x11
