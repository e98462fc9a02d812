// The pointer and keyboard on the overlay: a left-button drag selects,
// the right button or Escape cancels; then the selection becomes a shot.
#include <unistd.h>

#include <cmath>
#include <new>

#include "feedback/feedback.hpp"
#include "store/store.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"

namespace peekaroo::wayland {
namespace {

constexpr std::uint32_t buttonLeft = 272;
constexpr std::uint32_t buttonRight = 273;
constexpr std::uint32_t keyEscape = 1;
constexpr std::uint32_t pressed = 1;

constexpr std::string_view waylandNote =
    "On Wayland no program may ask what is under the pointer, so this peekaroo names no app or "
    "window.";

Rectangle spanned(point a, point b) {
    return Rectangle::canonical(a.x, a.y, b.x, b.y);
}

void HandlePointerEnter(void* data, wl_pointer*, std::uint32_t serial, wl_surface* surface,
                        wl_fixed_t x, wl_fixed_t y) {
    auto* app = static_cast<wlApp*>(data);
    app->serial = serial;
    for (auto& screen : app->screens) {
        if (screen->surface && screen->surface.get() == surface) {
            app->on = screen.get();
            break;
        }
    }
    app->current = toPicture(app->on, wl_fixed_to_double(x), wl_fixed_to_double(y));
}

void HandlePointerLeave(void* data, wl_pointer*, std::uint32_t serial, wl_surface*) {
    static_cast<wlApp*>(data)->serial = serial;
}

void HandlePointerMotion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    auto* app = static_cast<wlApp*>(data);
    app->current = toPicture(app->on, wl_fixed_to_double(x), wl_fixed_to_double(y));
    if (app->dragging && app->on) paint(*app, *app->on, spanned(app->start, app->current));
}

void HandlePointerButton(void* data, wl_pointer*, std::uint32_t serial, std::uint32_t,
                         std::uint32_t button, std::uint32_t state) {
    auto* app = static_cast<wlApp*>(data);
    app->serial = serial;
    if (button == buttonRight && state == pressed) {
        app->done = true;
        app->cancelled = true;
    } else if (button == buttonLeft && state == pressed) {
        if (!app->on) {
            for (auto& screen : app->screens) {
                if (screen->shot) {
                    app->on = screen.get();
                    break;
                }
            }
        }
        app->dragging = true;
        app->start = app->current;
    } else if (button == buttonLeft && app->dragging) {
        app->dragging = false;
        app->done = true;
    }
}

void HandlePointerAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void HandlePointerFrame(void*, wl_pointer*) {}
void HandlePointerAxisSource(void*, wl_pointer*, std::uint32_t) {}
void HandlePointerAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void HandlePointerAxisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
void HandlePointerAxisValue120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}

// The keymap is never read; its descriptor must not stay open for the
// minutes the process may serve the clipboard.
void HandleKeyboardKeymap(void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) {
    if (fd >= 0) ::close(fd);
}

void HandleKeyboardEnter(void* data, wl_keyboard*, std::uint32_t serial, wl_surface*, wl_array*) {
    static_cast<wlApp*>(data)->serial = serial;
}

void HandleKeyboardLeave(void* data, wl_keyboard*, std::uint32_t serial, wl_surface*) {
    static_cast<wlApp*>(data)->serial = serial;
}

void HandleKeyboardKey(void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t,
                       std::uint32_t key, std::uint32_t state) {
    auto* app = static_cast<wlApp*>(data);
    app->serial = serial;
    if (key == keyEscape && state == pressed) {
        app->done = true;
        app->cancelled = true;
    }
}

void HandleKeyboardModifiers(void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t,
                             std::uint32_t, std::uint32_t, std::uint32_t) {
    static_cast<wlApp*>(data)->serial = serial;
}

void HandleKeyboardRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

}  // namespace

const wl_pointer_listener pointerListener = {
    HandlePointerEnter,      HandlePointerLeave,        HandlePointerMotion,
    HandlePointerButton,     HandlePointerAxis,         HandlePointerFrame,
    HandlePointerAxisSource, HandlePointerAxisStop,     HandlePointerAxisDiscrete,
    HandlePointerAxisValue120,
};

const wl_keyboard_listener keyboardListener = {
    HandleKeyboardKeymap, HandleKeyboardEnter,     HandleKeyboardLeave,
    HandleKeyboardKey,    HandleKeyboardModifiers, HandleKeyboardRepeatInfo,
};

point toPicture(const wlScreen* screen, double u, double v) {
    if (screen && screen->stretched && screen->shot && screen->surfaceWidth > 0 &&
        screen->surfaceHeight > 0) {
        // Stretched by the viewporter: in proportion, inside the picture.
        const Rectangle seen = uprightBounds(*screen);
        int x = int(std::floor(u * seen.width() / screen->surfaceWidth));
        int y = int(std::floor(v * seen.height() / screen->surfaceHeight));
        return {std::clamp(x, 0, seen.width()), std::clamp(y, 0, seen.height())};
    }
    int k = screen && screen->scale >= 2 ? screen->scale : 1;
    return {int(std::trunc(u)) * k, int(std::trunc(v)) * k};
}

bool finish(wlApp& app) {
    if (!app.on || !app.on->shot) return false;
    const wlScreen& screen = *app.on;
    Rectangle selection = spanned(app.start, app.current).intersect(uprightBounds(screen));
    if (selection.width() < 4 || selection.height() < 4) return false;
    wallTime shotTime = std::chrono::system_clock::now();
    // The shot writer lets an allocation failure through; it ends this
    // shot, as on X11, never the process.
    try {
        // The pictures show the output as the user sees it.
        std::optional<Picture> turned;
        if (screen.shotTransform != transformNormal)
            turned = upright(*screen.shot, screen.shotTransform);
        const Picture& picture = turned ? *turned : *screen.shot;
        return saveShot(picture, selection, shotTime, "", "", waylandNote,
                        [&app](const std::string& text) { return setClipboard(app, text); });
    } catch (const std::bad_alloc&) {
        notify("Peekaroo", "Could not take the picture.");
        return false;
    }
}

}  // namespace peekaroo::wayland
