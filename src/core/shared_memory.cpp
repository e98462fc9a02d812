#include "core/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace peekaroo {

MappedMemory::MappedMemory(MappedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedMemory& MappedMemory::operator=(MappedMemory&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedMemory::~MappedMemory() {
    if (data_) ::munmap(data_, size_);
}

Result<AnonymousMemory> makeAnonymousMemory(std::size_t size) {
    if (size == 0) return std::unexpected(systemError("shared memory", EINVAL));
    UniqueFd fd(::memfd_create("peekaroo", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return std::unexpected(systemError("memfd_create"));
    // Reserving the pages now turns a full tmpfs into an error here rather
    // than a SIGBUS when the memory is first written.
    int err;
    while ((err = ::posix_fallocate(fd.get(), 0, off_t(size))) == EINTR) {
    }
    if (err != 0) return std::unexpected(systemError("fallocate", err));
    // The pages exist already; mapping them all at once costs far less than
    // taking one fault per page while drawing.
    void* data =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
    if (data == MAP_FAILED) return std::unexpected(systemError("mmap"));
    return AnonymousMemory{std::move(fd), MappedMemory(static_cast<std::uint8_t*>(data), size)};
}

}  // namespace peekaroo
