// Anonymous shared memory for the compositor: the screencopy buffers and the
// overlay's buffers.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "wayland/state.hpp"

namespace peekaroo::wayland {

sharedMemory::sharedMemory(sharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

sharedMemory& sharedMemory::operator=(sharedMemory&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

sharedMemory::~sharedMemory() {
    if (data_) ::munmap(data_, size_);
}

Result<shmBuffer> makeShmBuffer(wl_shm* shm, int width, int height, int stride,
                                std::uint32_t format) {
    const std::size_t size = std::size_t(height) * std::size_t(stride);
    if (width <= 0 || height <= 0 || stride <= 0 || size > std::size_t(INT32_MAX))
        return std::unexpected(systemError("shared memory", EINVAL));

    UniqueFd fd(::memfd_create("peekaroo", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return std::unexpected(systemError("memfd_create"));
    // Reserving the pages now turns a full tmpfs into an error here rather
    // than a SIGBUS when the memory is first written.
    int err;
    while ((err = ::posix_fallocate(fd.get(), 0, off_t(size))) == EINTR) {
    }
    if (err != 0) return std::unexpected(systemError("fallocate", err));
    // The pages exist already; mapping them all at once costs far less than
    // taking one fault per page while painting.
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
    if (data == MAP_FAILED) return std::unexpected(systemError("mmap"));
    shmBuffer made;
    made.memory = sharedMemory(static_cast<std::uint8_t*>(data), size);

    wl_shm_pool* pool = wl_shm_create_pool(shm, fd.get(), std::int32_t(size));
    if (!pool) return std::unexpected(systemError("wl_shm.create_pool", ENOMEM));
    made.buffer.reset(wl_shm_pool_create_buffer(pool, 0, width, height, stride, format));
    wl_shm_pool_destroy(pool);
    if (!made.buffer) return std::unexpected(systemError("wl_shm_pool.create_buffer", ENOMEM));
    made.width = width;
    made.height = height;
    return made;
}

}  // namespace peekaroo::wayland
