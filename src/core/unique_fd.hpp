// Owning wrappers for C resources, so every way out of a function releases them.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

namespace peekaroo {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A C handle released by its library's free function, e.g.
// CHandle<xcb_get_image_reply_t, free> or CHandle<spng_ctx, spng_ctx_free>.
template <auto Free>
struct CallFree {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, CallFree<Free>>;

}  // namespace peekaroo
