/*
 * Does the rectangle arithmetic and allocates the memory behind RGBA pictures. Picture::make sizes
 * its buffer through largeBuffer; clone and part both start from make and then fill the bytes it
 * leaves uninitialised. part clips with Rectangle::intersect first, so its row copies stay inside
 * the source.
 */
#include "core/picture.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace peekaroo {

namespace {

// Buffers from this size on ask for transparent huge pages.
constexpr std::size_t hugePageWorthy = std::size_t(4) << 20;
constexpr std::size_t hugePage = std::size_t(2) << 20;

}  // namespace

Rectangle Rectangle::canonical(int xa, int ya, int xb, int yb) {
    return {std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
}

Rectangle Rectangle::intersect(const Rectangle& other) const {
    Rectangle r{std::max(x0, other.x0), std::max(y0, other.y0), std::min(x1, other.x1),
                std::min(y1, other.y1)};
    // Rectangles that do not meet give crossed edges, such as x0 = 10 with x1 = 5, a width of -5.
    // Picture::part relies on never seeing that, since a negative width would become a huge size.
    if (r.empty()) return {};
    return r;
}

Rectangle Rectangle::grow(int n) const {
    if (empty()) return *this;
    return {x0 - n, y0 - n, x1 + n, y1 + n};
}

LargeBytes largeBuffer(std::size_t bytes) {
    if (bytes < hugePageWorthy) {
        void* block = ::operator new[](std::max<std::size_t>(bytes, 1));
        return LargeBytes(static_cast<std::uint8_t*>(block), {block});
    }
    // The spare huge page at the end is address space only: never touched.
    std::size_t whole = (bytes + hugePage - 1) & ~(hugePage - 1);
    // For 5 MiB, whole is 6 MiB and 8 MiB are allocated; rounding the start up skips less than 2
    // MiB, so whole bytes still fit behind it.
    void* block = ::operator new[](whole + hugePage);
    auto start = (reinterpret_cast<std::uintptr_t>(block) + hugePage - 1) & ~(hugePage - 1);
    auto* bytesStart = reinterpret_cast<std::uint8_t*>(start);
    ::madvise(bytesStart, whole, MADV_HUGEPAGE);
    return LargeBytes(bytesStart, {block});
}

std::jthread faultInBeside(std::uint8_t* bytes, std::size_t size) {
    try {
        return std::jthread([bytes, size](std::stop_token stop) {
            // The stop request is seen only between steps, so joining waits for at most one huge
            // page. The buffer must outlive the thread.
            for (std::size_t at = 0; at < size && !stop.stop_requested(); at += hugePage)
                ::madvise(bytes + at, std::min(hugePage, size - at), MADV_POPULATE_WRITE);
        });
    } catch (const std::system_error&) {
        return {};
    }
}

Picture Picture::make(int width, int height) {
    Picture p;
    p.width = width;
    p.height = height;
    p.pixels = largeBuffer(p.size());
    return p;
}

Picture Picture::clone() const {
    Picture p = make(width, height);
    if (size() > 0) std::memcpy(p.pixels.get(), pixels.get(), size());
    return p;
}

Picture Picture::part(Rectangle area) const {
    const Rectangle r = area.intersect(rect());
    Picture p = make(r.width(), r.height());
    for (int y = 0; y < p.height; ++y)
        std::memcpy(p.row(y), row(r.y0 + y) + std::size_t(r.x0) * 4, p.stride());
    return p;
}

}  // namespace peekaroo
