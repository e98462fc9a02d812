#include "wlproto/layershell/layershell.hpp"

#include <wayland-client-protocol.h>

#include <algorithm>
#include <cstring>

namespace peekaroo::wlproto {
namespace {

const wl_interface* types[] = {
    &ZwlrLayerSurfaceV1Interface,  // 0: get_layer_surface
    &wl_surface_interface,
    &wl_output_interface,
    nullptr,
    nullptr,
    nullptr,  // 5: get_popup's xdg_popup; the overlay never makes popups
    nullptr,  // 6: plain arguments from here on
    nullptr,
    nullptr,
    nullptr,
};

const wl_message shellRequests[] = {
    {"get_layer_surface", "no?ous", types + 0},
    {"destroy", "3", types + 6},
};

const wl_message surfaceRequests[] = {
    {"set_size", "uu", types + 6},
    {"set_anchor", "u", types + 6},
    {"set_exclusive_zone", "i", types + 6},
    {"set_margin", "iiii", types + 6},
    {"set_keyboard_interactivity", "u", types + 6},
    {"get_popup", "o", types + 5},
    {"ack_configure", "u", types + 6},
    {"destroy", "", types + 6},
    {"set_layer", "2u", types + 6},
};

const wl_message surfaceEvents[] = {
    {"configure", "uuu", types + 6},
    {"closed", "", types + 6},
};

int dispatchSurface(const void* implementation, void*, std::uint32_t opcode,
                    const wl_message* message, wl_argument* args) {
    auto* surface = static_cast<ZwlrLayerSurfaceV1*>(const_cast<void*>(implementation));
    try {
        surface->Dispatch(opcode, message, args);
    } catch (...) {
        // A handler's failure must never unwind through libwayland.
    }
    return 0;
}

}  // namespace

const wl_interface ZwlrLayerShellV1Interface = {
    "zwlr_layer_shell_v1", 4, 2, shellRequests, 0, nullptr,
};

const wl_interface ZwlrLayerSurfaceV1Interface = {
    "zwlr_layer_surface_v1", 4, 9, surfaceRequests, 2, surfaceEvents,
};

ZwlrLayerSurfaceV1::ZwlrLayerSurfaceV1(wl_display* display, wl_proxy* proxy)
    : proxyBase(display, proxy) {
    if (proxy_) wl_proxy_add_dispatcher(proxy_, dispatchSurface, this, nullptr);
}

void ZwlrLayerSurfaceV1::AddConfigureHandler(ZwlrLayerSurfaceV1ConfigureHandler* handler) {
    addHandler(mu, privateZwlrLayerSurfaceV1Configures, handler);
}
void ZwlrLayerSurfaceV1::AddClosedHandler(ZwlrLayerSurfaceV1ClosedHandler* handler) {
    addHandler(mu, privateZwlrLayerSurfaceV1Closeds, handler);
}

Result<void> ZwlrLayerSurfaceV1::SetSize(std::uint32_t width, std::uint32_t height) {
    wl_proxy_marshal_flags(proxy_, 0, nullptr, wl_proxy_get_version(proxy_), 0, width, height);
    return sendResult(display_);
}
Result<void> ZwlrLayerSurfaceV1::SetAnchor(std::uint32_t anchor) {
    wl_proxy_marshal_flags(proxy_, 1, nullptr, wl_proxy_get_version(proxy_), 0, anchor);
    return sendResult(display_);
}
Result<void> ZwlrLayerSurfaceV1::SetExclusiveZone(std::int32_t zone) {
    wl_proxy_marshal_flags(proxy_, 2, nullptr, wl_proxy_get_version(proxy_), 0, zone);
    return sendResult(display_);
}
Result<void> ZwlrLayerSurfaceV1::SetKeyboardInteractivity(std::uint32_t value) {
    wl_proxy_marshal_flags(proxy_, 4, nullptr, wl_proxy_get_version(proxy_), 0, value);
    return sendResult(display_);
}
Result<void> ZwlrLayerSurfaceV1::AckConfigure(std::uint32_t serial) {
    wl_proxy_marshal_flags(proxy_, 6, nullptr, wl_proxy_get_version(proxy_), 0, serial);
    return sendResult(display_);
}
Result<void> ZwlrLayerSurfaceV1::Destroy() {
    wl_proxy_marshal_flags(proxy_, 7, nullptr, wl_proxy_get_version(proxy_), 0);
    return sendResult(display_);
}

void ZwlrLayerSurfaceV1::Dispatch(std::uint32_t opcode, const wl_message* message,
                                  const wl_argument* args) {
    if (opcode == 0) {
        if (privateZwlrLayerSurfaceV1Configures.empty()) return;
        std::uint32_t v[3];
        if (!readUnsigned(message, args, 3, v)) return;
        ZwlrLayerSurfaceV1ConfigureEvent event{v[0], v[1], v[2]};
        std::shared_lock lock(mu);
        for (auto* handler : privateZwlrLayerSurfaceV1Configures)
            handler->HandleZwlrLayerSurfaceV1Configure(event);
    } else if (opcode == 1) {
        if (privateZwlrLayerSurfaceV1Closeds.empty()) return;
        std::shared_lock lock(mu);
        for (auto* handler : privateZwlrLayerSurfaceV1Closeds)
            handler->HandleZwlrLayerSurfaceV1Closed({});
    }
}

made<ZwlrLayerSurfaceV1> ZwlrLayerShellV1::GetLayerSurface(wl_surface* surface, wl_output* output,
                                                           std::uint32_t layer,
                                                           const char* nameSpace) {
    wl_proxy* made_ = wl_proxy_marshal_flags(proxy_, 0, &ZwlrLayerSurfaceV1Interface,
                                             wl_proxy_get_version(proxy_), 0, nullptr, surface,
                                             output, layer, nameSpace);
    made<ZwlrLayerSurfaceV1> result;
    if (made_) result.object = std::make_unique<ZwlrLayerSurfaceV1>(display_, made_);
    result.sent = sendResult(display_, made_ != nullptr);
    return result;
}

made<ZwlrLayerShellV1> bindZwlrLayerShellV1(wl_display* display, wl_registry* registry,
                                            std::uint32_t name, std::uint32_t advertised) {
    std::uint32_t version = std::min(advertised, layerShellVersion);
    wl_proxy* bound = wl_proxy_marshal_flags(reinterpret_cast<wl_proxy*>(registry),
                                             WL_REGISTRY_BIND, &ZwlrLayerShellV1Interface,
                                             version, 0, name, ZwlrLayerShellV1Interface.name,
                                             version, nullptr);
    made<ZwlrLayerShellV1> result;
    if (bound) result.object = std::make_unique<ZwlrLayerShellV1>(display, bound);
    result.sent = sendResult(display, bound != nullptr);
    return result;
}

}  // namespace peekaroo::wlproto
