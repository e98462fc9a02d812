// Anonymous shared memory handed to a display server (the Wayland
// compositor's buffers, the X server's picture bands), and the mapping RAII
// both sides of the program use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace peekaroo {

// One memory mapping (a shared-memory buffer, a file being read), unmapped
// when dropped.
class MappedMemory {
public:
    MappedMemory() = default;
    MappedMemory(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    MappedMemory(MappedMemory&& other) noexcept;
    MappedMemory& operator=(MappedMemory&& other) noexcept;
    ~MappedMemory();

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A close-on-exec memory file of `size` bytes, its pages reserved and mapped.
struct AnonymousMemory {
    UniqueFd fd;
    MappedMemory memory;
};
Result<AnonymousMemory> makeAnonymousMemory(std::size_t size);

}  // namespace peekaroo
