// Pictures through memory shared with the X server (MIT-SHM), for the freeze:
// the server copies the screen's rows straight into the ring and takes the
// dimmed rows straight out of it, where the socket would cost two more copies
// and a system call per few kilobytes each way (about half of a 4K freeze).
// A ring lives for one freeze only, so nothing of it is held while idle.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "core/shared_memory.hpp"
#include "x11/pixels.hpp"

namespace peekaroo::x11 {

// Whether the server can attach memory files (MIT-SHM 1.2) and is on this
// machine; asked once at start-up.
bool sharedMemoryUsable(xcb_connection_t* conn);

class SharedRing {
public:
    static constexpr int slots = 4;
    // A slot holds one band of the freeze; a row of the widest screen X can
    // have (65535 pixels of 32 bits) always fits.
    static constexpr std::size_t slotBytes = captureBandBytes;
    static_assert(slotBytes >= std::size_t(65535) * 4);

    // The cause when the memory cannot be had or the server refuses it (a
    // remote display says it has the extension yet cannot attach).
    static Result<SharedRing> make(xcb_connection_t* conn);
    SharedRing(SharedRing&& other) noexcept;
    SharedRing& operator=(SharedRing&&) = delete;
    ~SharedRing();

    std::uint32_t offset(int slot) const {
        return std::uint32_t(slot % slots) * std::uint32_t(slotBytes);
    }
    std::uint8_t* data(int slot) const { return memory_.data() + offset(slot); }
    xcb_shm_seg_t segment() const { return segment_; }

private:
    SharedRing(xcb_connection_t* conn, xcb_shm_seg_t segment, MappedMemory memory)
        : conn_(conn), segment_(segment), memory_(std::move(memory)) {}

    xcb_connection_t* conn_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
    MappedMemory memory_;
};

}  // namespace peekaroo::x11
