// Binding of wlr-layer-shell (zwlr_layer_shell_v1 version 4 and
// zwlr_layer_surface_v1) on libwayland's generic marshalling: the requests
// the overlay sends and the events it decodes, nothing more.
#pragma once

#include <wayland-client-core.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "wlproto/proxy.hpp"

struct wl_output;
struct wl_surface;
struct wl_registry;

namespace peekaroo::wlproto {

extern const wl_interface ZwlrLayerShellV1Interface;
extern const wl_interface ZwlrLayerSurfaceV1Interface;

inline constexpr std::uint32_t layerShellVersion = 4;

struct ZwlrLayerSurfaceV1ConfigureEvent {
    std::uint32_t Serial, Width, Height;
};
struct ZwlrLayerSurfaceV1ClosedEvent {};

struct ZwlrLayerSurfaceV1ConfigureHandler {
    virtual void HandleZwlrLayerSurfaceV1Configure(ZwlrLayerSurfaceV1ConfigureEvent event) = 0;

protected:
    ~ZwlrLayerSurfaceV1ConfigureHandler() = default;
};
struct ZwlrLayerSurfaceV1ClosedHandler {
    virtual void HandleZwlrLayerSurfaceV1Closed(ZwlrLayerSurfaceV1ClosedEvent event) = 0;

protected:
    ~ZwlrLayerSurfaceV1ClosedHandler() = default;
};

class ZwlrLayerSurfaceV1 : public proxyBase {
public:
    // Registers the dispatcher on a proxy just made by get_layer_surface.
    ZwlrLayerSurfaceV1(wl_display* display, wl_proxy* proxy);

    void AddConfigureHandler(ZwlrLayerSurfaceV1ConfigureHandler* handler);
    void AddClosedHandler(ZwlrLayerSurfaceV1ClosedHandler* handler);

    Result<void> SetSize(std::uint32_t width, std::uint32_t height);  // opcode 0
    Result<void> SetAnchor(std::uint32_t anchor);                     // opcode 1
    Result<void> SetExclusiveZone(std::int32_t zone);                 // opcode 2
    Result<void> SetKeyboardInteractivity(std::uint32_t value);       // opcode 4
    Result<void> AckConfigure(std::uint32_t serial);                  // opcode 6
    Result<void> Destroy();                                           // opcode 7

    std::shared_mutex mu;
    handlerSet<ZwlrLayerSurfaceV1ConfigureHandler> privateZwlrLayerSurfaceV1Configures;
    handlerSet<ZwlrLayerSurfaceV1ClosedHandler> privateZwlrLayerSurfaceV1Closeds;

    void Dispatch(std::uint32_t opcode, const wl_message* message, const wl_argument* args);
};

class ZwlrLayerShellV1 : public proxyBase {
public:
    using proxyBase::proxyBase;

    // opcode 0: get_layer_surface(id new_id, surface object, output object,
    // layer uint, namespace string).
    made<ZwlrLayerSurfaceV1> GetLayerSurface(wl_surface* surface, wl_output* output,
                                             std::uint32_t layer, const char* nameSpace);
};

// wl_registry.bind at min(advertised, 4).
made<ZwlrLayerShellV1> bindZwlrLayerShellV1(wl_display* display, wl_registry* registry,
                                            std::uint32_t name, std::uint32_t advertised);

}  // namespace peekaroo::wlproto
