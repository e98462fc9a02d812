/*
 * Describes the layer-shell messages to libwayland in static tables and wraps the calls built on
 * them. Control starts at the registry bind, whose shell object makes layer surfaces; each surface
 * then sends its requests by opcode. Events come back through the dispatcher that the constructor
 * registers, and Dispatch turns them into records for the handlers. A request's opcode is its
 * index in its table, so the tables and the numbers passed to send must change together.
 */
#include "wlproto/layershell/layershell.hpp"

#include <wayland-client-protocol.h>

#include <algorithm>

namespace peekaroo::wlproto {
namespace {

// A message's types pointer must have one readable slot per argument. get_layer_surface takes
// slots 0 to 4, and set_margin's four integers take 6 to 9, so the tail cannot be shorter.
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

// Entries this class never sends, such as set_margin (3) and get_popup (5), hold their places:
// without them ack_configure would no longer be opcode 6.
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

}  // namespace

const wl_interface ZwlrLayerShellV1Interface = {
    "zwlr_layer_shell_v1", 4, 2, shellRequests, 0, nullptr,
};

const wl_interface ZwlrLayerSurfaceV1Interface = {
    "zwlr_layer_surface_v1", 4, 9, surfaceRequests, 2, surfaceEvents,
};

ZwlrLayerSurfaceV1::ZwlrLayerSurfaceV1(wl_display* display, wl_proxy* proxy)
    : proxyBase(display, proxy) {
    // libwayland keeps the raw this pointer and dispatchTo casts it back to the same class, so the
    // object must stay at one address while its proxy lives.
    if (proxy_) wl_proxy_add_dispatcher(proxy_, dispatchTo<ZwlrLayerSurfaceV1>, this, nullptr);
}

void ZwlrLayerSurfaceV1::AddConfigureHandler(ZwlrLayerSurfaceV1ConfigureHandler* handler) {
    addHandler(mu, privateZwlrLayerSurfaceV1Configures, handler);
}
void ZwlrLayerSurfaceV1::AddClosedHandler(ZwlrLayerSurfaceV1ClosedHandler* handler) {
    addHandler(mu, privateZwlrLayerSurfaceV1Closeds, handler);
}

Result<void> ZwlrLayerSurfaceV1::SetSize(std::uint32_t width, std::uint32_t height) {
    return send(0, width, height);
}
Result<void> ZwlrLayerSurfaceV1::SetAnchor(std::uint32_t anchor) {
    return send(1, anchor);
}
Result<void> ZwlrLayerSurfaceV1::SetExclusiveZone(std::int32_t zone) {
    return send(2, zone);
}
Result<void> ZwlrLayerSurfaceV1::SetKeyboardInteractivity(std::uint32_t value) {
    return send(4, value);
}
Result<void> ZwlrLayerSurfaceV1::AckConfigure(std::uint32_t serial) {
    return send(6, serial);
}
Result<void> ZwlrLayerSurfaceV1::Destroy() {
    // Sent without libwayland's destroy flag, so the proxy stays valid until the base destructor
    // frees it. Send nothing more on this object afterwards.
    return send(7);
}

void ZwlrLayerSurfaceV1::Dispatch(std::uint32_t opcode, const wl_message* message,
                                  const wl_argument* args) {
    // configure fills three 32-bit fields; closed has an empty record, whose size of 1 divided by
    // 4 gives 0 arguments to read.
    if (opcode == 0)
        deliver<ZwlrLayerSurfaceV1ConfigureEvent>(
            mu, privateZwlrLayerSurfaceV1Configures, message, args,
            [](auto* h, auto e) { h->HandleZwlrLayerSurfaceV1Configure(e); });
    else if (opcode == 1)
        deliver<ZwlrLayerSurfaceV1ClosedEvent>(
            mu, privateZwlrLayerSurfaceV1Closeds, message, args,
            [](auto* h, auto e) { h->HandleZwlrLayerSurfaceV1Closed(e); });
}

made<ZwlrLayerSurfaceV1> ZwlrLayerShellV1::GetLayerSurface(wl_surface* surface, wl_output* output,
                                                           std::uint32_t layer,
                                                           const char* nameSpace) {
    // The arguments follow "no?ous": the nullptr stands in for the new id, which libwayland fills
    // in. Only output may be null.
    return sendMaking<ZwlrLayerSurfaceV1>(display_, proxy_, 0, &ZwlrLayerSurfaceV1Interface,
                                          wl_proxy_get_version(proxy_), nullptr, surface, output,
                                          layer, nameSpace);
}

made<ZwlrLayerShellV1> bindZwlrLayerShellV1(wl_display* display, wl_registry* registry,
                                            std::uint32_t name, std::uint32_t advertised) {
    std::uint32_t version = std::min(advertised, layerShellVersion);
    return sendMaking<ZwlrLayerShellV1>(display, reinterpret_cast<wl_proxy*>(registry),
                                        WL_REGISTRY_BIND, &ZwlrLayerShellV1Interface, version,
                                        name, ZwlrLayerShellV1Interface.name, version, nullptr);
}

}  // namespace peekaroo::wlproto
