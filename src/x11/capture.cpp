#include "x11/capture.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "x11/xcb.hpp"

namespace peekaroo::x11 {

std::optional<Point> rootSize(X11State& xs) {
    auto geometry = reply<xcb_get_geometry_reply>(xs.conn, xcb_get_geometry(xs.conn, xs.root));
    if (!geometry) return std::nullopt;
    return Point{geometry->width, geometry->height};
}

Result<FrozenScreen> captureRoot(X11State& xs, int width, int height, const SharedRing* ring) {
    FrozenScreen screen;
    screen.width = width;
    screen.height = height;
    screen.stride = xs.format->rowBytes(width);
    // One screen-sized reply would be fresh memory in 4 KiB pages every shot,
    // faulted in one page at a time; bands come into one huge-page buffer
    // instead, through the ring or each reply landing in heap memory the
    // band before it left. A few requests stay in flight so the server never
    // waits for us.
    auto pixels = largeBuffer(screen.stride * std::size_t(height));
    // Fresh huge pages take up to a few milliseconds each on some machines;
    // they are had while the server is busy with the first bands.
    std::jthread faulting = faultInBeside(pixels.get(), screen.stride * std::size_t(height));
    int rows = bandRowsOf(screen.stride, captureBandBytes);
    int bands = (height + rows - 1) / rows;
    constexpr int inFlight = SharedRing::slots - 1;
    std::array<unsigned int, SharedRing::slots> pending{};
    auto slot = [&](int band) -> unsigned int& {
        return pending[std::size_t(band) % pending.size()];
    };
    auto request = [&](int band) {
        auto y = std::int16_t(band * rows);
        auto w = std::uint16_t(width);
        auto h = std::uint16_t(std::min(rows, height - y));
        constexpr std::uint32_t allPlanes = 0xFFFFFFFFu;
        slot(band) = ring ? xcb_shm_get_image(xs.conn, xs.root, 0, y, w, h, allPlanes,
                                              XCB_IMAGE_FORMAT_Z_PIXMAP, ring->segment(),
                                              ring->offset(band))
                                .sequence
                          : xcb_get_image(xs.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, xs.root, 0, y, w, h,
                                          allPlanes)
                                .sequence;
    };
    // The band's bytes, or the cause when the server refused or sent too
    // little.
    auto arrive = [&](int band, std::size_t need) -> Result<void> {
        std::uint8_t* to = pixels.get() + screen.stride * std::size_t(band * rows);
        xcb_generic_error_t* error = nullptr;
        bool replied = false;
        std::size_t got = 0;
        if (ring) {
            Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
                xs.conn, xcb_shm_get_image_cookie_t{slot(band)}, &error));
            replied = r != nullptr;
            if (r) got = r->size;
            if (r && got >= need) std::memcpy(to, ring->data(band), need);
        } else {
            Reply<xcb_get_image_reply_t> r(
                xcb_get_image_reply(xs.conn, xcb_get_image_cookie_t{slot(band)}, &error));
            replied = r != nullptr;
            if (r) got = std::size_t(xcb_get_image_data_length(r.get()));
            if (r && got >= need) std::memcpy(to, xcb_get_image_data(r.get()), need);
        }
        ErrorReply refused(error);
        if (replied && got >= need) return {};
        if (replied) return fail("the X server sent less of the screen than was asked for");
        return fail("the X server did not send the screen: " + refusalCause(xs.conn, refused.get()));
    };
    int requested = 0;
    while (requested < std::min(inFlight, bands)) request(requested++);
    for (int b = 0; b < bands; ++b) {
        if (requested < bands) request(requested++);
        // Data beyond the band's rows is ignored; too little is a failure.
        std::size_t need = screen.stride * std::size_t(std::min(rows, height - b * rows));
        if (auto arrived = arrive(b, need); !arrived) {
            while (++b < requested) xcb_discard_reply(xs.conn, slot(b));
            return std::unexpected(arrived.error());
        }
    }
    screen.pixels = std::move(pixels);
    return screen;
}

}  // namespace peekaroo::x11
