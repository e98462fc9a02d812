// The vocabulary of pictures both front ends and the renderer share: points
// and rectangles on a screen, large pixel buffers, and RGBA pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace peekaroo {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// Half-open: (x0, y0) lies inside, (x1, y1) outside.
struct Rectangle {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    bool contains(int x, int y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }
    // Smaller coordinates first.
    static Rectangle canonical(int xa, int ya, int xb, int yb);
    // An empty intersection is the zero rectangle.
    Rectangle intersect(const Rectangle& other) const;
    // Growing an empty rectangle leaves it empty.
    Rectangle grow(int n) const;
    bool operator==(const Rectangle&) const = default;
};

// Gives back the block operator new[] made, which may start before the bytes.
struct LargeBytesDeleter {
    void* block = nullptr;
    void operator()(std::uint8_t*) const noexcept { ::operator delete[](block); }
};
using LargeBytes = std::unique_ptr<std::uint8_t[], LargeBytesDeleter>;

// Uninitialised bytes from operator new[], or std::bad_alloc. A block of
// several megabytes is fresh memory every shot, and faulting it in 4 KiB
// pages costs many times what huge pages cost: such bytes lie on huge-page
// boundaries from end to end (a part of a huge page at either end would
// still fault in 4 KiB pages) and ask for transparent huge pages.
LargeBytes largeBuffer(std::size_t bytes);

// Faults in the pages of `bytes` on another thread, a huge page at a time,
// so that whoever fills them meanwhile (the X11 freeze, while it waits on
// the server band by band) finds them mapped instead of waiting for each in
// turn. Stops early and is joined when dropped; no thread when none can be
// started, the pages then fault in as they are written.
std::jthread faultInBeside(std::uint8_t* bytes, std::size_t size);

// RGBA, 4 bytes a pixel, rows from the top, stride exactly 4 * width, covering
// (0, 0, width, height). Move-only; the pixels are left uninitialised by make().
struct Picture {
    LargeBytes pixels;
    int width = 0;
    int height = 0;

    static Picture make(int width, int height);
    Picture clone() const;
    // A copy of the pixels of `area`, cut to the picture.
    Picture part(Rectangle area) const;

    Rectangle rect() const { return {0, 0, width, height}; }
    std::size_t stride() const { return std::size_t(width) * 4; }
    std::size_t size() const { return stride() * std::size_t(height); }
    std::uint8_t* row(int y) { return pixels.get() + stride() * std::size_t(y); }
    const std::uint8_t* row(int y) const { return pixels.get() + stride() * std::size_t(y); }
};

}  // namespace peekaroo
