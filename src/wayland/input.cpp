// The pointer on the overlay: a left-button drag selects, the right button
// cancels; then the selection becomes a shot.
#include "wayland/input.hpp"

#include <cmath>
#include <new>

#include "deliver/deliver.hpp"
#include "feedback/feedback.hpp"
#include "store/writer.hpp"
#include "wayland/capture.hpp"
#include "wayland/cursor.hpp"
#include "wayland/layout.hpp"
#include "wayland/markup.hpp"
#include "wayland/overlay.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"
#include "wayland/windows.hpp"

namespace peekaroo::wayland {
namespace {

constexpr std::uint32_t buttonLeft = 272;
constexpr std::uint32_t buttonRight = 273;
constexpr std::uint32_t pressed = 1;

}  // namespace



namespace {

Rectangle spanned(Point a, Point b) {
    return Rectangle::canonical(a.x, a.y, b.x, b.y);
}

// The pointer moved: where it is on its own screen, and during a drag where
// that lies on the drag's screen, whose selection stops at its edges.
void follow(WlApp& app) {
    app.drag.current = toPicture(app.pointerScreen, app.pointerX, app.pointerY);
    if (!app.drag.dragging || !app.drag.dragOn) return;
    app.drag.end = toPictureOf(app.pointerScreen, *app.drag.dragOn, app.pointerX, app.pointerY);
    app.mode->pointerMoved(app);
}

void handlePointerEnter(void* data, wl_pointer*, std::uint32_t serial, wl_surface* surface,
                        wl_fixed_t x, wl_fixed_t y) {
    auto* app = static_cast<WlApp*>(data);
    app->serial = serial;
    WlScreen* entered = nullptr;
    for (auto& screen : app->screens) {
        if (screen->surface && screen->surface.get() == surface) {
            entered = screen.get();
            break;
        }
    }
    if (entered) showCrosshair(*app, serial, entered);
    // Whatever follows the release in the same batch changes nothing.
    if (app->outcome != RunEnd::going) return;
    if (entered) app->pointerScreen = entered;
    app->pointerX = wl_fixed_to_double(x);
    app->pointerY = wl_fixed_to_double(y);
    follow(*app);
}

void handlePointerLeave(void* data, wl_pointer*, std::uint32_t serial, wl_surface*) {
    static_cast<WlApp*>(data)->serial = serial;
}

void handlePointerMotion(void* data, wl_pointer*, std::uint32_t time, wl_fixed_t x,
                         wl_fixed_t y) {
    auto* app = static_cast<WlApp*>(data);
    if (app->outcome != RunEnd::going) return;
    app->motionGap = app->motionTime ? time - *app->motionTime : UINT32_MAX;
    app->motionTime = time;
    app->pointerX = wl_fixed_to_double(x);
    app->pointerY = wl_fixed_to_double(y);
    follow(*app);
}

void handlePointerButton(void* data, wl_pointer*, std::uint32_t serial, std::uint32_t,
                         std::uint32_t button, std::uint32_t state) {
    auto* app = static_cast<WlApp*>(data);
    app->serial = serial;
    if (app->outcome != RunEnd::going) return;
    app->mode->button(*app, button, state == pressed);
}

void handlePointerAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void handlePointerFrame(void*, wl_pointer*) {}
void handlePointerAxisSource(void*, wl_pointer*, std::uint32_t) {}
void handlePointerAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void handlePointerAxisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
void handlePointerAxisValue120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}

}  // namespace

constexpr wl_pointer_listener pointerListener = {
    .enter = &handlePointerEnter,
    .leave = &handlePointerLeave,
    .motion = &handlePointerMotion,
    .button = &handlePointerButton,
    .axis = &handlePointerAxis,
    .frame = &handlePointerFrame,
    .axis_source = &handlePointerAxisSource,
    .axis_stop = &handlePointerAxisStop,
    .axis_discrete = &handlePointerAxisDiscrete,
    .axis_value120 = &handlePointerAxisValue120,
};

void singlePointerMoved(WlApp& app) {
    paintOverlay(app, *app.drag.dragOn, spanned(app.drag.start, app.drag.end));
}

void singleButton(WlApp& app, std::uint32_t button, bool pressed) {
    if (button == buttonRight && pressed) {
        cancelShot(app);
    } else if (button == buttonLeft && pressed) {
        if (!app.pointerScreen) {
            for (auto& screen : app.screens) {
                if (screen->frozen) {
                    app.pointerScreen = screen.get();
                    break;
                }
            }
        }
        app.drag.dragging = true;
        app.drag.dragOn = app.pointerScreen;
        app.drag.start = app.drag.end = app.drag.current;
    } else if (button == buttonLeft && app.drag.dragging) {
        // The selection and its screen are settled here, as the overlay
        // shows them.
        app.drag.dragging = false;
        app.drag.selection = spanned(app.drag.start, app.drag.end);
        app.outcome = RunEnd::shot;
    }
}

std::optional<Rectangle> settle(WlApp& app) {
    // A run whose connection broke before the release ends with the drag as
    // far as it went, or with what lies between its start and the pointer.
    if (app.outcome == RunEnd::going) {
        app.drag.selection = app.drag.dragOn ? spanned(app.drag.start, app.drag.end)
                                             : spanned(app.drag.start, app.drag.current);
        if (!app.drag.dragOn) app.drag.dragOn = app.pointerScreen;
    }
    if (!app.drag.dragOn || !app.drag.dragOn->frozen) return std::nullopt;
    Rectangle selection = app.drag.selection.intersect(uprightBounds(*app.drag.dragOn));
    if (selection.width() < 4 || selection.height() < 4) return std::nullopt;
    return selection;
}

std::optional<FinishedShot> finishShot(WlApp& app, Rectangle selection) {
    WlScreen& screen = *app.drag.dragOn;
    WallTime shotTime = std::chrono::system_clock::now();
    // Running out of memory for the pictures ends this shot, as on X11,
    // never the process.
    try {
        // The overlay is gone, so the frozen buffer becomes the picture where
        // it lies; it shows the output as the user sees it.
        Picture frozen = pictureInPlace(*screen.frozen);
        std::optional<Picture> turned;
        if (screen.shotTransform != transformNormal)
            turned = upright(frozen, screen.shotTransform);
        const Picture& picture = turned ? *turned : frozen;
        // Named where the compositor tells; the note only where it cannot.
        // Over the bare desktop it tells that no window is there, and the
        // shot names none, as on X11.
        const WindowAnswer answer = windowAt(layoutCentre(screen, selection));
        const std::optional<NamedWindow>& under = answer.window;
        std::string_view appName = under ? std::string_view(under->app) : "";
        std::string_view title = under ? std::string_view(under->title) : "";
        auto files = writeShot(singleShot(picture, selection, shotTime, appName, title,
                                          answer.told ? "" : waylandNote),
                               app.config);
        if (!files) {
            tellNotWritten(files.error());
            return std::nullopt;
        }
        TextJob reading = readingOf(*files, picture, app.config);
        return FinishedShot{std::move(*files), std::move(reading)};
    } catch (const std::bad_alloc&) {
        reportFailure("Could not take the picture.",
                      "could not take the picture: there was not enough memory for it");
        return std::nullopt;
    }
}

}  // namespace peekaroo::wayland
