#include "x11/overlay.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <string>
#include <string_view>

#include "core/report.hpp"
#include "markup/decor.hpp"
#include "markup/typeset.hpp"
#include "feedback/feedback.hpp"
#include "ocr/ocr.hpp"
#include "store/store.hpp"
#include "x11/capture.hpp"
#include "x11/geometry.hpp"
#include "x11/pixels.hpp"
#include "x11/shm.hpp"
#include "x11/windows.hpp"
#include "x11/xcb.hpp"

namespace peekaroo::x11 {

namespace {

// The red of the outline on a 24-bit true-colour visual, where the screen's
// format is not known.
constexpr std::uint32_t outlinePixel = 0xFF2D55;
constexpr std::uint32_t outlineWidth = 3;

constexpr std::uint16_t crosshairGlyph = 34;

std::uint8_t* bandBuffer(X11State& xs, std::size_t bytes) {
    if (xs.band.size() < bytes) xs.band.resize(bytes);
    return xs.band.data();
}

// Where the bands of an upload are made and how they reach the server:
// through the socket from one reused buffer, or through the slots of a
// shared ring, each slot written again only once the server is done with it.
class BandSink {
public:
    BandSink(X11State& xs, const SharedRing* ring) : x_(xs), ring_(ring) {}
    BandSink(const BandSink&) = delete;
    ~BandSink() {
        for (const auto& done : done_)
            if (done.sequence) xcb_discard_reply(x_.conn, done.sequence);
    }

    int rows(std::size_t rowBytes) const {
        return bandRowsOf(rowBytes, ring_ ? SharedRing::slotBytes : bandBytes);
    }

    std::uint8_t* next(std::size_t bytes) {
        if (!ring_) return bandBuffer(x_, bytes);
        auto& done = done_[std::size_t(band_ % SharedRing::slots)];
        if (done.sequence) {
            reply<xcb_get_input_focus_reply>(x_.conn, done);
            done.sequence = 0;
        }
        return ring_->data(band_);
    }

    void send(xcb_drawable_t drawable, int width, int rows, int dx, int dy, std::size_t bytes) {
        if (!ring_) {
            xcb_put_image(x_.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x_.gc, std::uint16_t(width),
                          std::uint16_t(rows), std::int16_t(dx), std::int16_t(dy), 0,
                          x_.screen->root_depth, std::uint32_t(bytes), x_.band.data());
            return;
        }
        xcb_shm_put_image(x_.conn, drawable, x_.gc, std::uint16_t(width), std::uint16_t(rows), 0, 0,
                          std::uint16_t(width), std::uint16_t(rows), std::int16_t(dx),
                          std::int16_t(dy), x_.screen->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                          ring_->segment(), ring_->offset(band_));
        // Its reply comes once the server has drawn the band: the slot is free.
        done_[std::size_t(band_ % SharedRing::slots)] = xcb_get_input_focus(x_.conn);
        ++band_;
    }

private:
    X11State& x_;
    const SharedRing* ring_;
    int band_ = 0;
    std::array<xcb_get_input_focus_cookie_t, SharedRing::slots> done_{};
};

// Uploads `part` of the frozen screen into `drawable` at (dx, dy), each band
// made by `convert` from the server bytes.
template <class Convert>
void upload(X11State& xs, xcb_drawable_t drawable, int dx, int dy, const FrozenScreen& screen,
            Rectangle part, Convert convert, const SharedRing* ring = nullptr) {
    const PixelFormat& f = *xs.format;
    int width = part.width();
    int height = part.height();
    if (width <= 0 || height <= 0) return;
    std::size_t rowBytes = f.rowBytes(width);
    BandSink sink(xs, ring);
    int rows = sink.rows(rowBytes);
    // Whole unpadded rows lie back to back in the frozen screen and in the band.
    bool contiguous = width == screen.width && rowBytes == screen.stride &&
                      rowBytes == std::size_t(width) * f.bytesPerPixel();
    for (int b = 0; b < height; b += rows) {
        int n = std::min(rows, height - b);
        std::size_t bytes = rowBytes * std::size_t(n);
        std::uint8_t* band = sink.next(bytes);
        if (contiguous)
            convert(f, screen.row(part.y0 + b), band, std::size_t(width) * std::size_t(n));
        else
            for (int i = 0; i < n; ++i)
                convert(f, screen.row(part.y0 + b + i) + std::size_t(part.x0) * f.bytesPerPixel(),
                        band + std::size_t(i) * rowBytes, std::size_t(width));
        sink.send(drawable, width, n, dx, dy + b, bytes);
    }
}

// The outline round the selection shown, when there is one.
void drawOutline(X11State& xs) {
    std::optional<OutlineBox> outline = outlineAround(xs.shot->shown);
    if (!outline) return;
    xcb_rectangle_t box{std::int16_t(outline->x), std::int16_t(outline->y),
                        std::uint16_t(outline->width), std::uint16_t(outline->height)};
    xcb_poly_rectangle(xs.conn, xs.overlay, xs.gc, 1, &box);
}

// The notification says only that the freeze failed; the cause goes to
// standard error, where whoever looks into it finds it.
void shotFailed(X11State& xs, std::string_view cause) {
    const std::string line = cause.empty() ? "could not take the picture"
                                           : "could not take the picture: " + std::string(cause);
    if (xs.agent) xs.agent->answer = {AgentAnswer::Kind::failed, {}, line};
    reportFailure("Could not take the picture.", line);
}

void beginShot(X11State& xs) {
    // A screen whose format is unknown was named once at start-up.
    if (!xs.format) {
        shotFailed(xs, "");
        return;
    }
    std::optional<Point> size = rootSize(xs);
    if (!size) {
        shotFailed(xs, "the X server did not tell the screen's size: " +
                   refusalCause(xs.conn, nullptr));
        return;
    }
    if (size->x <= 0 || size->y <= 0) {
        shotFailed(xs, "the screen has no pixels");
        return;
    }
    // The shared ring serves this freeze only. A server that refused it once
    // would refuse it again: later shots go through the socket at once.
    std::optional<SharedRing> ring;
    if (xs.sharedMemory) {
        if (auto made = SharedRing::make(xs.conn)) ring.emplace(std::move(*made));
    }
    if (!ring) xs.sharedMemory = false;
    // A monitor unplugged while the screen is read shrinks the root under
    // the requests, and the server refuses the rows now outside it: the
    // screen is read again at the size it has now, a few times at most.
    Result<FrozenScreen> image = captureRoot(xs, size->x, size->y, ring ? &*ring : nullptr);
    for (int attempt = 1; !image && attempt < 3; ++attempt) {
        std::optional<Point> now = rootSize(xs);
        if (!now || *now == *size || now->x <= 0 || now->y <= 0) break;
        size = now;
        image = captureRoot(xs, size->x, size->y, ring ? &*ring : nullptr);
    }
    if (!image) {
        shotFailed(xs, image.error().message);
        return;
    }
    const int width = image->width;
    const int height = image->height;
    ActiveShot& shot = xs.shot.emplace();
    shot.time = std::chrono::system_clock::now();
    shot.image = std::move(*image);

    const std::uint32_t geometry[] = {0, 0, std::uint32_t(width), std::uint32_t(height),
                                      XCB_STACK_MODE_ABOVE};
    xcb_configure_window(xs.conn, xs.overlay,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         geometry);
    // Without a background the mapped overlay keeps showing the screen as
    // it is, which is the frozen picture, until the dimmed one is drawn
    // straight into it: no screen-sized pixmap is made in the server.
    shot.mapSequence = xcb_map_window(xs.conn, xs.overlay).sequence;

    // Both grabs go out with the map, before the picture, so that no key or
    // button meant for the overlay reaches another window meanwhile; a
    // refusal is not fatal, the overlay still gets whatever input reaches it.
    auto pointer = xcb_grab_pointer(
        xs.conn, 0, xs.overlay,
        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, xs.overlay, xs.cursor, XCB_CURRENT_TIME);
    auto keyboard = xcb_grab_keyboard(xs.conn, 0, xs.overlay, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                      XCB_GRAB_MODE_ASYNC);
    upload(xs, xs.overlay, 0, 0, shot.image, shot.image.rect(), toDimmed, ring ? &*ring : nullptr);
    auto pointerGrab = reply<xcb_grab_pointer_reply>(xs.conn, pointer);
    auto keyboardGrab = reply<xcb_grab_keyboard_reply>(xs.conn, keyboard);
    // The hotkey's overlay goes up whatever the grabs; an agent's would wait
    // for a drag that cannot reach it while another program's overlay (a
    // resident Peekaroo's, a menu's) holds the pointer or the keyboard.
    const auto held = [](const auto& grab) {
        return grab && grab->status != XCB_GRAB_STATUS_SUCCESS;
    };
    if (xs.agent && (held(pointerGrab) || held(keyboardGrab))) {
        takeDown(xs);
        xs.agent->answer = {AgentAnswer::Kind::busy, {}, {}};
    }
}

}  // namespace

void makeCursor(X11State& xs) {
    xcb_font_t font = xcb_generate_id(xs.conn);
    static constexpr char name[] = "cursor";
    xcb_open_font(xs.conn, font, sizeof name - 1, name);
    xs.cursor = xcb_generate_id(xs.conn);
    xcb_create_glyph_cursor(xs.conn, xs.cursor, font, font, crosshairGlyph, crosshairGlyph + 1, 0, 0,
                            0, 65535, 65535, 65535);
    xcb_close_font(xs.conn, font);
}

void makeOverlay(X11State& xs) {
    xs.overlay = xcb_generate_id(xs.conn);
    // Value order follows the mask bits: BackPixmap (None: the program draws
    // every pixel itself), OverrideRedirect, EventMask, Cursor.
    const std::uint32_t values[] = {0, 1,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE,
                                    xs.cursor};
    xcb_create_window(
        xs.conn, xs.screen->root_depth, xs.overlay, xs.root, 0, 0, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, xs.screen->root_visual,
        XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_CURSOR, values);
    xs.gc = xcb_generate_id(xs.conn);
    const std::uint32_t gcValues[] = {
        xs.format ? pixelValue(*xs.format, outlineColour[0], outlineColour[1], outlineColour[2])
                 : outlinePixel,
        outlineWidth};
    xcb_create_gc(xs.conn, xs.gc, xs.overlay, XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH, gcValues);
}

void putImage(X11State& xs, xcb_drawable_t drawable, int dx, int dy, const FrozenScreen& screen,
              Rectangle part) {
    upload(xs, drawable, dx, dy, screen, part, toSent);
}

void putTile(X11State& xs, const Picture& tile, Rectangle area) {
    const PixelFormat& f = *xs.format;
    std::size_t rowBytes = f.rowBytes(tile.width);
    int rows = bandRowsOf(rowBytes);
    for (int b = 0; b < tile.height; b += rows) {
        int n = std::min(rows, tile.height - b);
        std::size_t bytes = rowBytes * std::size_t(n);
        if (xs.band.size() < bytes) xs.band.resize(bytes);
        for (int i = 0; i < n; ++i)
            fromRGBA(f, tile.row(b + i), xs.band.data() + std::size_t(i) * rowBytes,
                     std::size_t(tile.width));
        xcb_put_image(xs.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, xs.overlay, xs.gc, std::uint16_t(tile.width),
                      std::uint16_t(n), std::int16_t(area.x0), std::int16_t(area.y0 + b), 0,
                      xs.screen->root_depth, std::uint32_t(bytes), xs.band.data());
    }
}

void showAskedHint(X11State& xs, const AgentAsk& ask) {
    if (!xs.shot || !xs.format) return;
    ActiveShot& shot = *xs.shot;
    auto notes = markup::Typesetter::open(markup::noteTextSize);
    if (!notes) {
        report("the question cannot be drawn: " + notes.error().message);
        return;
    }
    const Rectangle whole = shot.image.rect();
    auto pointer = reply<xcb_query_pointer_reply>(xs.conn, xcb_query_pointer(xs.conn, xs.root));
    const Point at = pointer ? Point{pointer->root_x, pointer->root_y} : Point{whole.width() / 2, 0};
    const markup::SpotList none;
    markup::Scene scene;
    scene.spots = &none;
    scene.hintArea = monitorRect(xs, at, whole).intersect(whole);
    scene.hint = markup::askedHint(ask.clientName, ask.question, markup::hintAsked);
    const auto items = markup::layout(scene, notes->get(), nullptr, whole);
    for (const markup::DecorItem& item : items) {
        if (item.kind != markup::DecorKind::hint) continue;
        const Rectangle box = item.box.intersect(whole);
        if (box.empty()) return;
        Picture tile = pictureFromServer(*xs.format, shot.image.data(), shot.image.stride, box);
        markup::composeDecor(tile, box, scene, items, notes->get(), nullptr);
        putTile(xs, tile, box);
        shot.hintTile = std::move(tile);
        shot.hintBox = box;
        xcb_flush(xs.conn);
        return;
    }
}

void beginShot(X11State& xs, Settings current) {
    // Checked at every press, before the screen freezes: the setting may
    // have changed and the folder gone since the last shot, and a drag
    // whose shot cannot be kept would only be wasted.
    if (auto ready = checkShotFolder(current); !ready) {
        if (xs.agent) xs.agent->answer = {AgentAnswer::Kind::failed, {}, ready.error().message};
        reportFailure(ready.error().message);
        return;
    }
    try {
        beginShot(xs);
        if (!xs.shot) return;
        xs.shot->config = std::move(current);
        if (xs.shot->config.readTextOn()) prepareReading();
    } catch (const std::bad_alloc&) {
        cancelShot(xs);
        shotFailed(xs, "there was not enough memory for it");
    }
}

namespace {

// Draws `area` of the overlay as it should look: the selection undimmed,
// everything else dimmed (the outline is drawn over it afterwards).
void repaint(X11State& xs, Rectangle area) {
    if (!xs.shot) return;
    ActiveShot& shot = *xs.shot;
    area = area.intersect(shot.image.rect());
    if (area.empty()) return;
    Rectangle bright = area.intersect(shot.shown);
    if (!bright.empty()) putImage(xs, xs.overlay, bright.x0, bright.y0, shot.image, bright);
    for (Rectangle dim : subtract(area, shot.shown)) {
        upload(xs, xs.overlay, dim.x0, dim.y0, shot.image, dim, toDimmed);
        // The question stays readable wherever the selection leaves it.
        const Rectangle asked = shot.hintTile ? dim.intersect(shot.hintBox) : Rectangle{};
        if (!asked.empty())
            putTile(xs,
                    shot.hintTile->part({asked.x0 - shot.hintBox.x0, asked.y0 - shot.hintBox.y0,
                                         asked.x1 - shot.hintBox.x0, asked.y1 - shot.hintBox.y0}),
                    asked);
    }
}

}  // namespace

void paintOverlay(X11State& xs) {
    if (!xs.shot || !xs.shot->image) return;
    ActiveShot& shot = *xs.shot;
    Rectangle before = shot.shown;
    PaintPlan plan = shot.dragging ? planPaint(shot.start, shot.current, shot.area)
                                   : PaintPlan{};
    shot.shown = plan.bright;
    // Only what changed is drawn again, so a repaint costs what the motion
    // changed, not the size of the selection or of the screen.
    for (Rectangle area : changedAreas(before, shot.shown, shot.image.rect())) repaint(xs, area);
    drawOutline(xs);
}

void exposed(X11State& xs, Rectangle area) {
    repaint(xs, area);
    drawOutline(xs);
}

void cancelShot(X11State& xs) {
    takeDown(xs);
    releaseReading();
}

void takeDown(X11State& xs) {
    // The record holds nothing in the server; the grabs and the mapping are
    // the window's, so they are undone here.
    xcb_ungrab_pointer(xs.conn, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(xs.conn, XCB_CURRENT_TIME);
    xcb_unmap_window(xs.conn, xs.overlay);
    xs.shot.reset();
    // The upload band is below malloc's mapping threshold: kept, it would
    // stay in the heap of the waiting program after every shot drawn
    // without shared memory (a marked-up one always is).
    std::vector<std::uint8_t>().swap(xs.band);
    roundTrip(xs.conn);
    releaseMemory();
}

void releaseMemory() {
    // A shot's pictures are several large blocks; malloc keeps freed ones
    // for reuse, which would leave the idle process tens of megabytes larger
    // after its first shots.
    malloc_trim(0);
}

}  // namespace peekaroo::x11
