// Anonymous shared memory for the compositor: the screencopy buffers and the
// overlay's buffers.
#include "wayland/shm.hpp"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "wayland/state.hpp"

namespace peekaroo::wayland {

Result<ShmBuffer> makeShmBuffer(wl_shm* shm, int width, int height, int stride,
                                std::uint32_t format) {
    // Multiplied as size_t, not int: 1080 rows of 7680 bytes give 8294400. A negative side wraps
    // to some other number here, but the sign tests below refuse it.
    const std::size_t size = std::size_t(height) * std::size_t(stride);
    if (width <= 0 || height <= 0 || stride <= 0 || size > std::size_t(INT32_MAX))
        return std::unexpected(systemError("shared memory", EINVAL));

    auto made = makeAnonymousMemory(size);
    if (!made) return std::unexpected(made.error());
    return makeShmBuffer(shm, std::move(*made), width, height, stride, format);
}

Result<ShmBuffer> makeShmBuffer(wl_shm* shm, AnonymousMemory memory, int width, int height,
                                int stride, std::uint32_t format) {
    const std::size_t size = std::size_t(height) * std::size_t(stride);
    // The limit is INT32_MAX because the pool's size is passed as a signed 32-bit number. The
    // memory may be larger than needed; the pool covers only the first `size` bytes.
    if (width <= 0 || height <= 0 || stride <= 0 || size > std::size_t(INT32_MAX) ||
        memory.memory.size() < size)
        return std::unexpected(systemError("shared memory", EINVAL));
    ShmBuffer buffer;
    buffer.memory = std::move(memory.memory);
    // Held locally, so the descriptor closes on every return; libwayland duplicates it for the
    // request it queues.
    UniqueFd fd = std::move(memory.fd);

    wl_shm_pool* pool = wl_shm_create_pool(shm, fd.get(), std::int32_t(size));
    if (!pool) return std::unexpected(systemError("wl_shm.create_pool", ENOMEM));
    buffer.buffer.reset(wl_shm_pool_create_buffer(pool, 0, width, height, stride, format));
    // The buffer keeps the pool's memory alive, so the pool can go at once, before the check, on
    // both outcomes.
    wl_shm_pool_destroy(pool);
    if (!buffer.buffer) return std::unexpected(systemError("wl_shm_pool.create_buffer", ENOMEM));
    buffer.width = width;
    buffer.height = height;
    return buffer;
}

}  // namespace peekaroo::wayland
