/*
 * Describes the screencopy messages to libwayland in static tables and wraps the calls that
 * capture an output. The bound manager makes one frame object per capture; the frame's events tell
 * which buffer is wanted, Copy hands one over, and a later event reports success or failure.
 * Events travel from libwayland through dispatchTo to Dispatch, which picks the handler set by
 * opcode. Table order is opcode order for requests and events alike, so entries must not be moved
 * or dropped.
 */
#include "wlproto/screencopy/screencopy.hpp"

#include <wayland-client-protocol.h>

#include <algorithm>

namespace peekaroo::wlproto {
namespace {

// Argument types for the messages, laid out as wayland-scanner would: one
// slot per argument, the interface for object and new_id arguments.
const wl_interface* types[] = {
    &ZwlrScreencopyFrameV1Interface,  // 0: capture_output
    nullptr,
    &wl_output_interface,
    &ZwlrScreencopyFrameV1Interface,  // 3: capture_output_region
    nullptr,
    &wl_output_interface,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &wl_buffer_interface,  // 10: copy, copy_with_damage
    nullptr,               // 11: events without object arguments
    nullptr,
    nullptr,
    nullptr,
};

// The offsets give each signature its own run of slots: "nio" reads 0 to 2 and "nioiiii" reads 3
// to 9, with the frame interface first and the output third in both.
const wl_message managerRequests[] = {
    {"capture_output", "nio", types + 0},
    {"capture_output_region", "nioiiii", types + 3},
    {"destroy", "", types + 11},
};

const wl_message frameRequests[] = {
    {"copy", "o", types + 10},
    {"destroy", "", types + 11},
    {"copy_with_damage", "2o", types + 10},
};

// A leading digit is the version that introduced the event and not an argument: "2uuuu" carries
// four values. A manager bound at version 1 or 2 therefore brings no buffer_done, and a caller
// must not wait for it there.
const wl_message frameEvents[] = {
    {"buffer", "uuuu", types + 11},  {"flags", "u", types + 11},
    {"ready", "uuu", types + 11},    {"failed", "", types + 11},
    {"damage", "2uuuu", types + 11}, {"linux_dmabuf", "3uuu", types + 11},
    {"buffer_done", "3", types + 11},
};

}  // namespace

const wl_interface ZwlrScreencopyManagerV1Interface = {
    "zwlr_screencopy_manager_v1", 3, 3, managerRequests, 0, nullptr,
};

// The 3 requests and 7 events are counts of the tables above and must grow with them, since
// libwayland has no other way to know their length.
const wl_interface ZwlrScreencopyFrameV1Interface = {
    "zwlr_screencopy_frame_v1", 3, 3, frameRequests, 7, frameEvents,
};

ZwlrScreencopyFrameV1::ZwlrScreencopyFrameV1(wl_display* display, wl_proxy* proxy)
    : proxyBase(display, proxy) {
    // The dispatcher gets this as its implementation pointer, so the frame must not change address
    // while the proxy lives. sendMaking satisfies that by building it on the heap.
    if (proxy_) wl_proxy_add_dispatcher(proxy_, dispatchTo<ZwlrScreencopyFrameV1>, this, nullptr);
}

void ZwlrScreencopyFrameV1::AddBufferHandler(ZwlrScreencopyFrameV1BufferHandler* handler) {
    // Takes mu for writing, so calling it from a handler of this same frame would block on the
    // lock that deliver already holds. A null handler is ignored.
    addHandler(mu, privateZwlrScreencopyFrameV1Buffers, handler);
}
void ZwlrScreencopyFrameV1::AddFlagsHandler(ZwlrScreencopyFrameV1FlagsHandler* handler) {
    addHandler(mu, privateZwlrScreencopyFrameV1Flagss, handler);
}
void ZwlrScreencopyFrameV1::AddReadyHandler(ZwlrScreencopyFrameV1ReadyHandler* handler) {
    addHandler(mu, privateZwlrScreencopyFrameV1Readys, handler);
}
void ZwlrScreencopyFrameV1::AddFailedHandler(ZwlrScreencopyFrameV1FailedHandler* handler) {
    addHandler(mu, privateZwlrScreencopyFrameV1Faileds, handler);
}
void ZwlrScreencopyFrameV1::AddBufferDoneHandler(ZwlrScreencopyFrameV1BufferDoneHandler* handler) {
    addHandler(mu, privateZwlrScreencopyFrameV1BufferDones, handler);
}

Result<void> ZwlrScreencopyFrameV1::Copy(wl_buffer* buffer) {
    // The buffer must match the format, size and stride that the buffer event announced, so this
    // comes after that event. The signature "o" allows no null buffer.
    return send(0, buffer);
}

Result<void> ZwlrScreencopyFrameV1::Destroy() {
    // Tells the compositor to drop the frame but keeps the client's proxy, which the base
    // destructor frees later. Call it once, as the last request, before dropping the object.
    return send(1);
}

void ZwlrScreencopyFrameV1::Dispatch(std::uint32_t opcode, const wl_message* message,
                                     const wl_argument* args) {
    // The cases follow the order of frameEvents. Each record's size sets how many arguments
    // deliver reads: the buffer event has 16 bytes, so 4 values, while failed and buffer_done have
    // none. An opcode outside the table is ignored.
    switch (opcode) {
        case 0:
            deliver<ZwlrScreencopyFrameV1BufferEvent>(
                mu, privateZwlrScreencopyFrameV1Buffers, message, args,
                [](auto* h, auto e) { h->HandleZwlrScreencopyFrameV1Buffer(e); });
            break;
        case 1:
            deliver<ZwlrScreencopyFrameV1FlagsEvent>(
                mu, privateZwlrScreencopyFrameV1Flagss, message, args,
                [](auto* h, auto e) { h->HandleZwlrScreencopyFrameV1Flags(e); });
            break;
        case 2:
            deliver<ZwlrScreencopyFrameV1ReadyEvent>(
                mu, privateZwlrScreencopyFrameV1Readys, message, args,
                [](auto* h, auto e) { h->HandleZwlrScreencopyFrameV1Ready(e); });
            break;
        case 3:
            deliver<ZwlrScreencopyFrameV1FailedEvent>(
                mu, privateZwlrScreencopyFrameV1Faileds, message, args,
                [](auto* h, auto e) { h->HandleZwlrScreencopyFrameV1Failed(e); });
            break;
        case 4:
            deliver<ZwlrScreencopyFrameV1DamageEvent>(
                mu, privateZwlrScreencopyFrameV1Damages, message, args,
                [](auto* h, auto e) { h->HandleZwlrScreencopyFrameV1Damage(e); });
            break;
        case 5:
            deliver<ZwlrScreencopyFrameV1LinuxDmabufEvent>(
                mu, privateZwlrScreencopyFrameV1LinuxDmabufs, message, args,
                [](auto* h, auto e) { h->HandleZwlrScreencopyFrameV1LinuxDmabuf(e); });
            break;
        case 6:
            deliver<ZwlrScreencopyFrameV1BufferDoneEvent>(
                mu, privateZwlrScreencopyFrameV1BufferDones, message, args,
                [](auto* h, auto e) { h->HandleZwlrScreencopyFrameV1BufferDone(e); });
            break;
        default:
            break;
    }
}

made<ZwlrScreencopyFrameV1> ZwlrScreencopyManagerV1::CaptureOutput(std::int32_t overlayCursor,
                                                                   wl_output* output) {
    // The nullptr holds the place of the new frame's id, first in "nio". The frame inherits the
    // manager's version, which decides the events it can receive.
    return sendMaking<ZwlrScreencopyFrameV1>(display_, proxy_, 0, &ZwlrScreencopyFrameV1Interface,
                                             wl_proxy_get_version(proxy_), nullptr, overlayCursor,
                                             output);
}

made<ZwlrScreencopyManagerV1> bindZwlrScreencopyManagerV1(wl_display* display,
                                                          wl_registry* registry,
                                                          std::uint32_t name,
                                                          std::uint32_t advertised) {
    // Binding above the advertised version is a protocol error, and above 3 the tables would not
    // describe the messages. An advertised 2 binds 2; an advertised 5 binds 3.
    std::uint32_t version = std::min(advertised, screencopyVersion);
    return sendMaking<ZwlrScreencopyManagerV1>(
        display, reinterpret_cast<wl_proxy*>(registry), WL_REGISTRY_BIND,
        &ZwlrScreencopyManagerV1Interface, version, name, ZwlrScreencopyManagerV1Interface.name,
        version, nullptr);
}

}  // namespace peekaroo::wlproto
