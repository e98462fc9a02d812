#include "x11/shm.hpp"

#include <sys/socket.h>

#include <utility>

#include "x11/xcb.hpp"

namespace peekaroo::x11 {

bool sharedMemoryUsable(xcb_connection_t* conn) {
    // Memory files travel only over a local socket: a server reached over
    // TCP (ssh -X) cannot be handed one.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(xcb_get_file_descriptor(conn), reinterpret_cast<sockaddr*>(&address),
                      &length) != 0 ||
        address.ss_family != AF_UNIX)
        return false;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(conn, &xcb_shm_id);
    if (!extension || !extension->present) return false;
    auto version = reply<xcb_shm_query_version_reply>(conn, xcb_shm_query_version(conn));
    return version && (version->major_version > 1 ||
                       (version->major_version == 1 && version->minor_version >= 2));
}

Result<SharedRing> SharedRing::make(xcb_connection_t* conn) {
    auto made = makeAnonymousMemory(slotBytes * slots);
    if (!made) return std::unexpected(made.error());
    xcb_shm_seg_t segment = xcb_generate_id(conn);
    // xcb closes the descriptor once it is sent; the mapping keeps the memory.
    ErrorReply refused(
        xcb_request_check(conn, xcb_shm_attach_fd_checked(conn, segment, made->fd.release(), 0)));
    if (refused || xcb_connection_has_error(conn))
        return fail("the X server did not take the shared memory: " +
                    refusalCause(conn, refused.get()));
    return SharedRing(conn, segment, std::move(made->memory));
}

SharedRing::SharedRing(SharedRing&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      segment_(std::exchange(other.segment_, 0)),
      memory_(std::move(other.memory_)) {}

SharedRing::~SharedRing() {
    // The server unmaps its side when it processes the detach; ours goes
    // with the mapping.
    if (conn_) {
        xcb_shm_detach(conn_, segment_);
        xcb_flush(conn_);
    }
}

}  // namespace peekaroo::x11
