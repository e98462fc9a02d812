// The connection, the registry, the seat and outputs, and the event loop
// every unit of the Wayland front end waits in.
#include "wayland/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/report.hpp"
#include "core/utf8.hpp"
#include "wayland/clipboard.hpp"
#include "wayland/input.hpp"
#include "wayland/keyboard.hpp"
#include "wayland/overlay.hpp"
#include "wayland/state.hpp"
#include "wayland/transform.hpp"
#include "wayland/wire.hpp"

namespace peekaroo::wayland {
namespace {

// libwayland would print its own complaints to standard error; the run
// reports one sentence instead, so keep the latest as a possible cause.
std::string lastLibraryMessage;

// A message longer than 511 bytes is cut to fit. The prefix and the trailing dots, spaces and
// newlines go so that the text can end a sentence: "error: no such socket.\n" is kept as "no such
// socket". Each call replaces the message before it.
void keepLibraryMessage(const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view message = text;
    if (message.starts_with("error: ")) message.remove_prefix(7);
    while (!message.empty() && (message.back() == '\n' || message.back() == '.' ||
                                message.back() == ' '))
        message.remove_suffix(1);
    lastLibraryMessage = message;
}

// ---- what an output can be

// A size or place of an output no output has is not kept: the screen is
// marked, and left out before anything is made for it (a size sent on
// unchecked, as set_size(4294967291, ...) of a mode of -5 x -5, takes a
// compositor down with every window of the session).
bool believableSide(std::int32_t side) {
    // Both ends count as valid. Zero and negative sides fail, so whatever passes can be divided by
    // or sent on as a size.
    return side >= 1 && side <= largestSide;
}

bool believablePlace(std::int32_t x, std::int32_t y) {
    // Negative places are ordinary, as an output may lie left of or above the origin; only the
    // distance is limited, the same in each direction.
    return x >= -farthestPosition && x <= farthestPosition && y >= -farthestPosition &&
           y <= farthestPosition;
}

void tellSenseless(WlScreen& screen, std::string what) {
    // The first complaint stays and later ones are dropped. A non-empty text is itself the mark
    // that dropSenselessScreens looks for, and it prints the text after "the compositor gave
    // screen N", so `what` has to be a noun phrase such as "a scale of 0".
    if (screen.senseless.empty()) screen.senseless = std::move(what);
}

std::string sizeText(std::int32_t width, std::int32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string placeText(std::int32_t x, std::int32_t y) {
    return std::to_string(x) + ", " + std::to_string(y);
}

// ---- wl_output

void handleOutputGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                          std::int32_t, std::int32_t, const char*, const char*,
                          std::int32_t transform) {
    auto* screen = static_cast<WlScreen*>(data);
    if (believablePlace(x, y)) {
        screen->x = x;
        screen->y = y;
    } else {
        tellSenseless(*screen, "a position of " + placeText(x, y));
    }
    // Read whether or not the position was accepted. A transform that validTransform refuses
    // becomes the normal one and does not mark the screen, unlike a bad position, mode or scale.
    screen->transform = validTransform(transform) ? std::uint32_t(transform) : transformNormal;
}

void handleOutputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                      std::int32_t height, std::int32_t) {
    auto* screen = static_cast<WlScreen*>(data);
    // An output may list modes it is not using. They are passed over before the size check, so an
    // odd one among them cannot cost the user the screen.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    // Width and height are stored together or not at all, so a refused mode never leaves one new
    // side beside an old one.
    if (!believableSide(width) || !believableSide(height)) {
        tellSenseless(*screen, "a mode of " + sizeText(width, height) + " pixels");
        return;
    }
    screen->width = width;
    screen->height = height;
}

// Nothing waits for this event: each value is stored as it arrives, and connectToCompositor reads
// the screens only after its round trips. The slot is still filled because libwayland aborts on an
// event whose handler is null.
void handleOutputDone(void*, wl_output*) {}

void handleOutputScale(void* data, wl_output*, std::int32_t factor) {
    auto* screen = static_cast<WlScreen*>(data);
    if (factor >= 1 && factor <= largestScale)
        screen->scale = factor;
    else
        tellSenseless(*screen, "a scale of " + std::to_string(factor));
}

// These two events came with version 4 of wl_output, and the output is bound at version 2 at most,
// so they do not arrive. The name shown to the user comes from xdg-output.
void handleOutputName(void*, wl_output*, const char*) {}
void handleOutputDescription(void*, wl_output*, const char*) {}

constexpr wl_output_listener outputListener = {
    .geometry = &handleOutputGeometry,
    .mode = &handleOutputMode,
    .done = &handleOutputDone,
    .scale = &handleOutputScale,
    .name = &handleOutputName,
    .description = &handleOutputDescription,
};

// ---- zxdg_output_v1

void handleXdgOutputLogicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* screen = static_cast<WlScreen*>(data);
    if (!believablePlace(x, y)) {
        tellSenseless(*screen, "a logical position of " + placeText(x, y));
        return;
    }
    screen->logicalX = x;
    screen->logicalY = y;
}

void handleXdgOutputLogicalSize(void* data, zxdg_output_v1*, std::int32_t width,
                                std::int32_t height) {
    auto* screen = static_cast<WlScreen*>(data);
    // These are sides in the compositor's logical units, not pixels, but the same limits apply. As
    // with a mode, a refused pair leaves the stored one untouched.
    if (!believableSide(width) || !believableSide(height)) {
        tellSenseless(*screen, "a logical size of " + sizeText(width, height));
        return;
    }
    screen->logicalWidth = width;
    screen->logicalHeight = height;
}

void handleXdgOutputDone(void*, zxdg_output_v1*) {}

// Only to name the screen in a line for the user.
void handleXdgOutputName(void* data, zxdg_output_v1*, const char* name) {
    constexpr std::size_t longest = 64;
    const std::string_view given = name ? name : "";
    // The cut counts bytes and may split a multi-byte character, so it comes before validUtf8,
    // which then sees the text as it will be used.
    static_cast<WlScreen*>(data)->outputName = singleLine(validUtf8(given.substr(0, longest)));
}
void handleXdgOutputDescription(void*, zxdg_output_v1*, const char*) {}

constexpr zxdg_output_v1_listener xdgOutputListener = {
    .logical_position = &handleXdgOutputLogicalPosition,
    .logical_size = &handleXdgOutputLogicalSize,
    .done = &handleXdgOutputDone,
    .name = &handleXdgOutputName,
    .description = &handleXdgOutputDescription,
};

// Outputs and the manager come in any order: whichever arrives second asks.
void watchLogicalGeometry(WlApp& app, WlScreen& screen) {
    // Called both when an output is bound and when the manager is, so it must do nothing while
    // either is missing, and nothing again once the xdg-output exists.
    if (!app.xdgOutputs || screen.xdgOutput || !screen.output) return;
    screen.xdgOutput.reset(
        zxdg_output_manager_v1_get_xdg_output(app.xdgOutputs.get(), screen.output.get()));
    // The listener keeps this address for as long as the proxy lives. That holds because `screens`
    // stores owning pointers: the vector may grow or shuffle them, but the WlScreen itself does
    // not move.
    if (screen.xdgOutput)
        zxdg_output_v1_add_listener(screen.xdgOutput.get(), &xdgOutputListener, &screen);
}

// ---- wl_seat

void handleSeatCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
    auto* app = static_cast<WlApp*>(data);
    // The compositor may send capabilities again at any time. The check for an existing pointer,
    // and the one for the keyboard below, keep a repeat from making a second device with a second
    // listener.
    if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !app->pointer) {
        if (wl_pointer* pointer = wl_seat_get_pointer(seat)) {
            app->pointer.reset(pointer);
            wl_pointer_add_listener(pointer, &pointerListener, app);
        }
    }
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !app->keyboard) {
        if (wl_keyboard* keyboard = wl_seat_get_keyboard(seat)) {
            app->keyboard.reset(keyboard);
            wl_keyboard_add_listener(keyboard, &keyboardListener, app);
        }
    }
}

void handleSeatName(void*, wl_seat*, const char*) {}

constexpr wl_seat_listener seatListener = {
    .capabilities = &handleSeatCapabilities,
    .name = &handleSeatName,
};

// ---- xdg_wm_base

void handleWmBasePing(void*, xdg_wm_base* base, std::uint32_t serial) {
    // The serial has to go back as it came. A client that does not answer may be treated as hung.
    xdg_wm_base_pong(base, serial);
}

constexpr xdg_wm_base_listener wmBaseListener = {
    .ping = &handleWmBasePing,
};

// ---- wl_registry

template <class T>
T* bindGlobal(wl_registry* registry, std::uint32_t name, const wl_interface* interface,
              std::uint32_t version) {
    // The cast is unchecked: T and `interface` must name the same protocol type. `version` must
    // not exceed what the compositor announced, or the bind is a protocol error that ends the
    // connection.
    return static_cast<T*>(wl_registry_bind(registry, name, interface, version));
}

void handleRegistryGlobal(void* data, wl_registry* registry, std::uint32_t name,
                          const char* interfaceName, std::uint32_t version) {
    // Globals come in any order, and names not listed here are ignored. Versions are capped at the
    // smaller of the two sides: a compositor offering wl_compositor 6 is bound at 4, one offering
    // 3 at 3.
    auto* app = static_cast<WlApp*>(data);
    std::string_view interface = interfaceName;
    if (interface == "wl_compositor") {
        app->compositor.reset(bindGlobal<wl_compositor>(registry, name, &wl_compositor_interface,
                                                        std::min(version, 4u)));
    } else if (interface == "wl_shm") {
        app->shm.reset(bindGlobal<wl_shm>(registry, name, &wl_shm_interface, 1));
    } else if (interface == "wl_seat") {
        // A later seat replaces the earlier one. Its pointer and keyboard go first: they belong to
        // the old seat, and left in place they would make handleSeatCapabilities skip those of the
        // new one.
        app->pointer.reset();
        app->keyboard.reset();
        app->seat.reset(
            bindGlobal<wl_seat>(registry, name, &wl_seat_interface, std::min(version, 5u)));
        if (app->seat) wl_seat_add_listener(app->seat.get(), &seatListener, app);
    } else if (interface == "wl_output") {
        auto screen = std::make_unique<WlScreen>();
        screen->output.reset(
            bindGlobal<wl_output>(registry, name, &wl_output_interface, std::min(version, 2u)));
        if (!screen->output) return;
        // The registry's number for this global is all that a removal event carries, so
        // handleRegistryGlobalRemove finds the screen by it.
        screen->name = name;
        screen->app = app;
        wl_output_add_listener(screen->output.get(), &outputListener, screen.get());
        watchLogicalGeometry(*app, *screen);
        app->screens.push_back(std::move(screen));
    } else if (interface == "xdg_wm_base") {
        app->wmBase.reset(bindGlobal<xdg_wm_base>(registry, name, &xdg_wm_base_interface, 1));
        if (app->wmBase) xdg_wm_base_add_listener(app->wmBase.get(), &wmBaseListener, app);
    } else if (interface == "wl_data_device_manager") {
        app->dataDeviceManager.reset(bindGlobal<wl_data_device_manager>(
            registry, name, &wl_data_device_manager_interface, std::min(version, 3u)));
    } else if (interface == "wp_viewporter") {
        app->viewporter.reset(
            bindGlobal<wp_viewporter>(registry, name, &wp_viewporter_interface, 1));
    } else if (interface == "wl_subcompositor") {
        app->subcompositor.reset(
            bindGlobal<wl_subcompositor>(registry, name, &wl_subcompositor_interface, 1));
    } else if (interface == "zxdg_output_manager_v1") {
        app->xdgOutputs.reset(bindGlobal<zxdg_output_manager_v1>(
            registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
        // Outputs announced before the manager were passed over by watchLogicalGeometry and are
        // caught up with here.
        if (app->xdgOutputs)
            for (auto& screen : app->screens) watchLogicalGeometry(*app, *screen);
    } else if (interface == "zwlr_layer_shell_v1") {
        app->layerShell.reset(bindGlobal<zwlr_layer_shell_v1>(
            registry, name, &zwlr_layer_shell_v1_interface, std::min(version, 4u)));
    } else if (interface == "zwlr_screencopy_manager_v1") {
        app->screencopyManager.reset(bindGlobal<zwlr_screencopy_manager_v1>(
            registry, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u)));
    } else if (interface == "zwp_virtual_keyboard_manager_v1") {
        app->virtualKeyboards.reset(bindGlobal<zwp_virtual_keyboard_manager_v1>(
            registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

// An output that goes away takes its screen with it: the overlay on it is
// given back at once, the screen itself only leaves `screens` here and is
// freed where nobody can still be using it. The wl_output and the overlay's
// surface go with the screen, after the events read with the removal: one
// of them may name either (a surface's leave of the output, the pointer's
// leave of the surface), and a proxy destroyed before such an event is
// handled is never freed.
void handleRegistryGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* app = static_cast<WlApp*>(data);
    auto it = std::find_if(app->screens.begin(), app->screens.end(),
                           [name](const auto& screen) { return screen->name == name; });
    // Removals are told for every kind of global; one that matches no screen is ignored.
    if (it == app->screens.end()) return;
    std::unique_ptr<WlScreen> screen = std::move(*it);
    app->screens.erase(it);
    // The reference is taken before the move below empties `screen`. The object stays where it is,
    // now owned by `removed`, so `gone` remains valid for the calls that follow.
    WlScreen& gone = *screen;
    app->removed.push_back(std::move(screen));
    overlayLost(*app, gone, true);
    gone.xdgOutput.reset();
}

constexpr wl_registry_listener registryListener = {
    .global = &handleRegistryGlobal,
    .global_remove = &handleRegistryGlobalRemove,
};

}  // namespace

void releaseDataDevice(wl_data_device* device) {
    // The release request exists only from version 2 on, and sending it to an older object is a
    // protocol error. Destroying instead frees only the client's side.
    if (wl_data_device_get_version(device) >= WL_DATA_DEVICE_RELEASE_SINCE_VERSION)
        wl_data_device_release(device);
    else
        wl_data_device_destroy(device);
}

void keepLibraryMessages() {
    // The handler is set for the whole process, and it must be in place before the connection
    // attempt whose complaint is wanted.
    wl_log_set_handler_client(keepLibraryMessage);
}

Result<void> connectToCompositor(WlApp& app) {
    // Both possible causes are emptied first, so that a failure is not blamed on something left
    // from earlier.
    lastLibraryMessage.clear();
    errno = 0;
    app.display.reset(wl_display_connect(nullptr));
    if (!app.display) {
        // The library's own words come first, then the system error, then a fixed phrase, so the
        // sentence never ends without a cause.
        std::string cause = !lastLibraryMessage.empty() ? lastLibraryMessage
                            : errno != 0                ? std::string(std::strerror(errno))
                                                        : "no compositor answered";
        return fail("could not reach the Wayland compositor: " + cause);
    }
    wl_display* display = app.display.get();
    app.registry.reset(wl_display_get_registry(display));
    if (!app.registry) return std::unexpected(withCause("no Wayland registry", connectionError(display)));
    wl_registry_add_listener(app.registry.get(), &registryListener, &app);

    // The first round trip brings the globals, which the registry handler binds. The second brings
    // what those new objects report at once: modes, scales and the seat's capabilities. The checks
    // below need both.
    if (auto r = roundTrip(display); !r) return r;
    if (auto r = roundTrip(display); !r) return r;
    if (!app.compositor || !app.shm) return fail("this compositor is missing wl_compositor or wl_shm");
    if (app.screens.empty()) return fail("the compositor named no screens");
    if (!app.layerShell && !app.wmBase)
        return fail(
            "this compositor has neither layer-shell nor xdg-shell, so there is nowhere to draw");
    // The pointer and keyboard were asked for while the seat's capabilities were handled, so their
    // own first events need one more trip.
    if (app.seat) (void)roundTrip(display);
    if (!app.pointer) return fail("no mouse or touchpad was offered, so there is nothing to drag with");
    // Made only now because the manager and the seat may be announced in either order. Without
    // them the run goes on with no data device.
    if (app.dataDeviceManager && app.seat)
        app.dataDevice.reset(
            wl_data_device_manager_get_data_device(app.dataDeviceManager.get(), app.seat.get()));
    if (app.dataDevice) wl_data_device_add_listener(app.dataDevice.get(), &dataDeviceListener, &app);
    return dropSenselessScreens(app);
}

Result<void> dropSenselessScreens(WlApp& app) {
    std::vector<std::unique_ptr<WlScreen>> kept;
    int number = 0;
    for (auto& screen : app.screens) {
        // Counts the dropped screens too, so the number is the place in the compositor's order. If
        // the second of three reports a mode of 0x1080, the line reads "the compositor gave screen
        // 2 a mode of 0x1080 pixels, so that screen is left out", with its name in brackets when
        // known.
        ++number;
        if (screen->senseless.empty()) {
            kept.push_back(std::move(screen));
            continue;
        }
        std::string name = "screen " + std::to_string(number);
        if (!screen->outputName.empty()) name += " (" + screen->outputName + ")";
        report("the compositor gave " + name + " " + screen->senseless +
               ", so that screen is left out");
    }
    // The kept screens were moved out, leaving null pointers behind, so this assignment frees just
    // the dropped ones, together with the proxies they own.
    app.screens = std::move(kept);
    if (app.screens.empty())
        return fail("the compositor gave no screen a size and scale that a screen can have");
    return {};
}

}  // namespace peekaroo::wayland
