// Children of the program's own executable for work whose libraries the
// resident process must not keep: the text engine and the text stack map
// dozens of libraries, some of which can never be unloaded again once
// opened (libtesseract's unique symbols, OpenSSL, GLib), so they are opened
// in a child that ends with the work and takes all of them with it.
//
// The child is the same executable started with a role as its argv[0] (no
// option of the command line): every main that can start a child first
// serves the role its argv[0] names (entry/roles.hpp), the test programs'
// and the benchmarks' included. The two talk over a socket in frames: a
// 32-bit length, then that many bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace peekaroo {

// The roles, short enough to be the child's whole command name.
inline constexpr std::string_view textReaderRole = "peekaroo-reader";
inline constexpr std::string_view typesetterRole = "peekaroo-fonts";

class HelperChild {
public:
    // Starts the role with one end of a socket as its standard input.
    static Result<HelperChild> start(std::string_view role);

    HelperChild() = default;
    HelperChild(HelperChild&& other) noexcept;
    HelperChild& operator=(HelperChild&& other) noexcept;
    ~HelperChild() { stop(); }

    explicit operator bool() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Kills the child and reaps it: whatever it was doing is of no use any
    // more, and it holds nothing that needs an orderly end.
    void stop();

    Result<void> send(std::string_view frame);
    // The next frame, waiting at most `limit`. Fails when the child has
    // gone, the time is up, or `wake` (when given) becomes readable.
    Result<std::string> receive(std::chrono::milliseconds limit, int wake = -1);

private:
    pid_t pid_ = -1;
    UniqueFd socket_;
};

// In the child, first: it dies with the parent that started it (argv[1]
// names it) and carries its role as its command name. False when the parent
// is already gone.
bool enterHelperRole(int argc, char** argv);

// Frames on the child's side, over its standard input.
Result<void> sendFrame(int fd, std::string_view frame);
// The next frame; fails at the end of the stream.
Result<std::string> receiveFrame(int fd);
// The same over any stream socket, within `limit`; the receiving also
// fails when `wake` (when given) becomes readable, and for a frame longer
// than `largest` bytes.
Result<void> sendFrame(int fd, std::string_view frame, std::chrono::milliseconds limit);
Result<std::string> receiveFrame(int fd, std::chrono::milliseconds limit, int wake = -1,
                                 std::uint32_t largest = 1u << 30);

// Numbers and texts in a frame, in the host's byte order (both ends are the
// same executable on the same machine).
class FrameWriter {
public:
    // Room for `size` bytes in all: a large frame then takes one block,
    // instead of leaving the smaller ones it grew through in the heap.
    FrameWriter& reserve(std::size_t size) {
        bytes_.reserve(size);
        return *this;
    }
    FrameWriter& u32(std::uint32_t v) { return raw(&v, sizeof v); }
    FrameWriter& i32(std::int32_t v) { return raw(&v, sizeof v); }
    FrameWriter& text(std::string_view t) {
        u32(std::uint32_t(t.size()));
        bytes_.append(t);
        return *this;
    }
    FrameWriter& raw(const void* data, std::size_t size) {
        bytes_.append(static_cast<const char*>(data), size);
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Reads what a FrameWriter wrote; a frame too short for what is asked
// leaves it not ok() and reads zeros and empty texts from there on.
class FrameReader {
public:
    explicit FrameReader(std::string_view frame) : rest_(frame) {}
    std::uint32_t u32() { return number<std::uint32_t>(); }
    std::int32_t i32() { return number<std::int32_t>(); }
    std::string_view text() { return raw(u32()); }
    std::string_view raw(std::size_t size) {
        if (!ok_ || rest_.size() < size) {
            ok_ = false;
            return {};
        }
        std::string_view part = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return part;
    }
    bool ok() const { return ok_; }

private:
    template <class T>
    T number() {
        T v{};
        std::string_view part = raw(sizeof v);
        if (!part.empty()) __builtin_memcpy(&v, part.data(), sizeof v);
        return v;
    }
    std::string_view rest_;
    bool ok_ = true;
};

}  // namespace peekaroo
