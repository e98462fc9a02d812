// Binding of wlr-screencopy (zwlr_screencopy_manager_v1 version 3 and
// zwlr_screencopy_frame_v1) on libwayland's generic marshalling: the requests
// the program sends and the events it decodes, nothing more.
#pragma once

#include <wayland-client-core.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "wlproto/proxy.hpp"

// Pointers to these are all the header needs, so the generated protocol header is included only by
// the source file.
struct wl_output;
struct wl_buffer;
struct wl_registry;

namespace peekaroo::wlproto {

// Namespace-scope constants are local to their source file by default; this extern declaration
// gives them external linkage and lets the type table take their addresses before they are
// defined.
extern const wl_interface ZwlrScreencopyManagerV1Interface;
extern const wl_interface ZwlrScreencopyFrameV1Interface;

// The highest version the message tables describe. Raise it only together with the tables and
// their counts.
inline constexpr std::uint32_t screencopyVersion = 3;

// deliver copies the arguments over this record with memcpy, so its fields must all be 32-bit and
// stay in wire order. Stride is in bytes: 1080 rows of 7680 bytes need a buffer of 8294400 bytes.
struct ZwlrScreencopyFrameV1BufferEvent {
    std::uint32_t Format, Width, Height, Stride;
};
struct ZwlrScreencopyFrameV1FlagsEvent {
    std::uint32_t Flags;
};
// The seconds are a 64-bit number split in two: (TvSecHi << 32) + TvSecLo. A high part of 1 and a
// low part of 5 make 4294967301 seconds.
struct ZwlrScreencopyFrameV1ReadyEvent {
    std::uint32_t TvSecHi, TvSecLo, TvNsec;
};
// Must stay empty: one added 32-bit field would make deliver expect an argument that the event
// does not carry, and drop it.
struct ZwlrScreencopyFrameV1FailedEvent {};
struct ZwlrScreencopyFrameV1DamageEvent {
    std::uint32_t X, Y, Width, Height;
};
struct ZwlrScreencopyFrameV1LinuxDmabufEvent {
    std::uint32_t Format, Width, Height;
};
struct ZwlrScreencopyFrameV1BufferDoneEvent {};

// Each event has its own interface, so a listener implements just the ones it needs. The protected
// destructor stops anyone from deleting a listener through it, as the handler sets do not own
// their entries.
struct ZwlrScreencopyFrameV1BufferHandler {
    virtual void HandleZwlrScreencopyFrameV1Buffer(ZwlrScreencopyFrameV1BufferEvent event) = 0;

protected:
    ~ZwlrScreencopyFrameV1BufferHandler() = default;
};
struct ZwlrScreencopyFrameV1FlagsHandler {
    virtual void HandleZwlrScreencopyFrameV1Flags(ZwlrScreencopyFrameV1FlagsEvent event) = 0;

protected:
    ~ZwlrScreencopyFrameV1FlagsHandler() = default;
};
struct ZwlrScreencopyFrameV1ReadyHandler {
    virtual void HandleZwlrScreencopyFrameV1Ready(ZwlrScreencopyFrameV1ReadyEvent event) = 0;

protected:
    ~ZwlrScreencopyFrameV1ReadyHandler() = default;
};
struct ZwlrScreencopyFrameV1FailedHandler {
    virtual void HandleZwlrScreencopyFrameV1Failed(ZwlrScreencopyFrameV1FailedEvent event) = 0;

protected:
    ~ZwlrScreencopyFrameV1FailedHandler() = default;
};
struct ZwlrScreencopyFrameV1DamageHandler {
    virtual void HandleZwlrScreencopyFrameV1Damage(ZwlrScreencopyFrameV1DamageEvent event) = 0;

protected:
    ~ZwlrScreencopyFrameV1DamageHandler() = default;
};
struct ZwlrScreencopyFrameV1LinuxDmabufHandler {
    virtual void HandleZwlrScreencopyFrameV1LinuxDmabuf(
        ZwlrScreencopyFrameV1LinuxDmabufEvent event) = 0;

protected:
    ~ZwlrScreencopyFrameV1LinuxDmabufHandler() = default;
};
// Marks the end of the buffer descriptions, so a listener can choose among them here and then call
// Copy. It needs version 3 of the protocol.
struct ZwlrScreencopyFrameV1BufferDoneHandler {
    virtual void HandleZwlrScreencopyFrameV1BufferDone(
        ZwlrScreencopyFrameV1BufferDoneEvent event) = 0;

protected:
    ~ZwlrScreencopyFrameV1BufferDoneHandler() = default;
};

// Serves one capture. Add the handlers before events are next dispatched, because an event without
// a listener is discarded and not kept for later. A handler must not destroy the frame it is
// called from: deliver still holds mu and is walking the set.
class ZwlrScreencopyFrameV1 : public proxyBase {
public:
    // Registers the dispatcher on a proxy just made by capture_output.
    ZwlrScreencopyFrameV1(wl_display* display, wl_proxy* proxy);

    void AddBufferHandler(ZwlrScreencopyFrameV1BufferHandler* handler);
    void AddFlagsHandler(ZwlrScreencopyFrameV1FlagsHandler* handler);
    void AddReadyHandler(ZwlrScreencopyFrameV1ReadyHandler* handler);
    void AddFailedHandler(ZwlrScreencopyFrameV1FailedHandler* handler);
    void AddBufferDoneHandler(ZwlrScreencopyFrameV1BufferDoneHandler* handler);

    Result<void> Copy(wl_buffer* buffer);  // opcode 0
    Result<void> Destroy();                // opcode 1

    // Held for writing while a handler is added and for reading while the
    // handlers of one event run: a handler must not add to its own object.
    std::shared_mutex mu;
    // Handlers are held as plain pointers with no method to remove them, so each must outlive the
    // frame's last event. The set orders them by address, so they do not run in the order they
    // were added.
    handlerSet<ZwlrScreencopyFrameV1BufferHandler> privateZwlrScreencopyFrameV1Buffers;
    handlerSet<ZwlrScreencopyFrameV1FlagsHandler> privateZwlrScreencopyFrameV1Flagss;
    handlerSet<ZwlrScreencopyFrameV1ReadyHandler> privateZwlrScreencopyFrameV1Readys;
    handlerSet<ZwlrScreencopyFrameV1FailedHandler> privateZwlrScreencopyFrameV1Faileds;
    handlerSet<ZwlrScreencopyFrameV1DamageHandler> privateZwlrScreencopyFrameV1Damages;
    handlerSet<ZwlrScreencopyFrameV1LinuxDmabufHandler> privateZwlrScreencopyFrameV1LinuxDmabufs;
    handlerSet<ZwlrScreencopyFrameV1BufferDoneHandler> privateZwlrScreencopyFrameV1BufferDones;

    // Decodes one event and calls its handler set; never throws into libwayland.
    void Dispatch(std::uint32_t opcode, const wl_message* message, const wl_argument* args);
};

// Needs no dispatcher of its own, since its interface has no events; what a capture reports
// arrives at the frame it returns.
class ZwlrScreencopyManagerV1 : public proxyBase {
public:
    using proxyBase::proxyBase;

    // opcode 0: capture_output(frame new_id, overlay_cursor int, output object).
    made<ZwlrScreencopyFrameV1> CaptureOutput(std::int32_t overlayCursor, wl_output* output);
};

// wl_registry.bind at min(advertised, 3).
made<ZwlrScreencopyManagerV1> bindZwlrScreencopyManagerV1(wl_display* display,
                                                          wl_registry* registry,
                                                          std::uint32_t name,
                                                          std::uint32_t advertised);

}  // namespace peekaroo::wlproto
