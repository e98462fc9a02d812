// Freezing the screens: each output copied through wlr-screencopy into a
// buffer of ours, kept as the compositor wrote it; the desktop portal when
// the compositor cannot.
#include "wayland/capture.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "core/report.hpp"
#include "render/pixel_words.hpp"
#include "wayland/portal.hpp"
#include "wayland/shm.hpp"
#include "wayland/state.hpp"
#include "wayland/wire.hpp"

namespace peekaroo::wayland {
namespace {

// What the compositor says about one output's copy.
struct FrameGrab {
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
    bool done = false, failed = false, invert = false;
};

void handleFrameBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format,
                       std::uint32_t width, std::uint32_t height, std::uint32_t stride) noexcept {
    auto* grab = static_cast<FrameGrab*>(data);
    grab->format = format;
    grab->width = width;
    grab->height = height;
    grab->stride = stride;
}

void handleFrameFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) noexcept {
    static_cast<FrameGrab*>(data)->invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void handleFrameReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                      std::uint32_t) noexcept {
    static_cast<FrameGrab*>(data)->done = true;
}

void handleFrameFailed(void* data, zwlr_screencopy_frame_v1*) noexcept {
    auto* grab = static_cast<FrameGrab*>(data);
    grab->done = true;
    grab->failed = true;
}

void handleFrameDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t) noexcept {}
void handleFrameLinuxDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                            std::uint32_t) noexcept {}
void handleFrameBufferDone(void*, zwlr_screencopy_frame_v1*) noexcept {}

constexpr zwlr_screencopy_frame_v1_listener frameListener = {
    .buffer = &handleFrameBuffer,
    .flags = &handleFrameFlags,
    .ready = &handleFrameReady,
    .failed = &handleFrameFailed,
    .damage = &handleFrameDamage,
    .linux_dmabuf = &handleFrameLinuxDmabuf,
    .buffer_done = &handleFrameBufferDone,
};

// A frame is destroyed on the wire only once its copy ended with ready;
// any other way out forgets it on our side alone.
struct ForgetFrame {
    void operator()(zwlr_screencopy_frame_v1* frame) const noexcept {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(frame));
    }
};

using pixelWords::load;
using pixelWords::store;

bool blueFirst(std::uint32_t format) {
    return format == WL_SHM_FORMAT_ARGB8888 || format == WL_SHM_FORMAT_XRGB8888;
}

bool known(std::uint32_t format) {
    return blueFirst(format) || format == WL_SHM_FORMAT_ABGR8888 ||
           format == WL_SHM_FORMAT_XBGR8888;
}

}  // namespace

PixelSource FrozenPicture::pixels() const {
    return {shm.memory.data(), shm.memory.size(), width, height, stride, blueFirst(format)};
}

void flipRows(std::uint8_t* data, std::size_t stride, int height) {
    std::vector<std::uint8_t> row(stride);
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
        std::uint8_t* a = data + stride * std::size_t(top);
        std::uint8_t* b = data + stride * std::size_t(bottom);
        std::memcpy(row.data(), a, stride);
        std::memcpy(a, b, stride);
        std::memcpy(b, row.data(), stride);
    }
}

Picture pictureInPlace(FrozenPicture& frozen) {
    std::uint8_t* data = frozen.shm.memory.data();
    const std::size_t packed = std::size_t(frozen.width) * 4;
    const bool swap = blueFirst(frozen.format);
    // Packed rows start no later than the captured ones, so going down the
    // rows never overwrites one not yet moved.
    for (int y = 0; y < frozen.height; ++y) {
        std::uint8_t* out = data + packed * std::size_t(y);
        const std::uint8_t* in = data + frozen.stride * std::size_t(y);
        if (in != out) std::memmove(out, in, packed);
        if (swap)
            pixelWords::swapToOpaque(out, out, std::size_t(frozen.width));
        else
            pixelWords::makeOpaque(out, out, std::size_t(frozen.width));
    }
    frozen.stride = packed;
    frozen.format = WL_SHM_FORMAT_XBGR8888;  // red first, as RGBA is
    Picture picture;
    // Not owned: the buffer's mapping keeps the pixels.
    picture.pixels = LargeBytes(data, LargeBytesDeleter{nullptr});
    picture.width = frozen.width;
    picture.height = frozen.height;
    return picture;
}

Result<FrozenPicture> freezePicture(WlApp& app, const Picture& picture) {
    auto shm = makeShmBuffer(app.shm.get(), picture.width, picture.height, int(picture.stride()),
                             WL_SHM_FORMAT_XRGB8888);
    if (!shm) return std::unexpected(shm.error());
    pixelWords::swapToOpaque(picture.pixels.get(), shm->memory.data(),
                        std::size_t(picture.width) * std::size_t(picture.height));
    FrozenPicture frozen;
    frozen.shm = std::move(*shm);
    frozen.format = WL_SHM_FORMAT_XRGB8888;
    frozen.stride = picture.stride();
    frozen.width = picture.width;
    frozen.height = picture.height;
    return frozen;
}

std::optional<Picture> imageFromBuffer(const std::uint8_t* data, std::size_t size, int width,
                                       int height, std::size_t stride, std::uint32_t format,
                                       bool invert) {
    bool swap;  // blue first in memory
    switch (format) {
        case WL_SHM_FORMAT_ARGB8888:
        case WL_SHM_FORMAT_XRGB8888:
            swap = true;
            break;
        case WL_SHM_FORMAT_ABGR8888:
        case WL_SHM_FORMAT_XBGR8888:
            swap = false;
            break;
        default:
            return std::nullopt;
    }
    Picture picture = Picture::make(width, height);
    const std::size_t rowBytes = std::size_t(width) * 4;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* out = picture.row(invert ? height - 1 - y : y);
        const std::size_t offset = stride * std::size_t(y);
        // Pixels whose bytes lie beyond the buffer stay black.
        std::size_t whole = offset >= size ? 0 : std::min(rowBytes, (size - offset) & ~std::size_t(3)) / 4;
        // A row that starts beyond the buffer has no address to read from.
        const std::uint8_t* in = whole ? data + offset : nullptr;
        if (swap) {
            pixelWords::swapToOpaque(in, out, whole);
        } else {
            for (std::size_t x = 0; x < whole; ++x) store(out + 4 * x, load(in + 4 * x) | 0xFF000000u);
        }
        std::memset(out + 4 * whole, 0, rowBytes - 4 * whole);
    }
    return picture;
}

Result<void> captureWithScreencopy(WlApp& app) {
    wl_display* display = app.display.get();
    // The screens named now are this shot; outputs announced meanwhile are
    // not in it, and one removed meanwhile is left out. Each is looked up
    // again after every round trip or dispatch, which may have removed it.
    std::vector<std::uint32_t> names;
    for (const auto& screen : app.screens) names.push_back(screen->name);
    for (std::uint32_t name : names) {
        WlScreen* screen = findScreen(app, name);
        if (!screen) continue;
        FrameGrab grab;
        std::unique_ptr<zwlr_screencopy_frame_v1, ForgetFrame> frame(
            zwlr_screencopy_manager_v1_capture_output(app.screencopyManager.get(), 0,
                                                      screen->output.get()));
        if (auto sent = requestSent(display, frame.get()); !sent) return sent;
        zwlr_screencopy_frame_v1_add_listener(frame.get(), &frameListener, &grab);
        // A frame of an output that went away is given up, not failed. A
        // compositor may fail the copy of an output it is taking away before
        // it says the output is gone: one more round trip tells.
        auto gone = [&] { return findScreen(app, name) == nullptr; };
        auto giveUp = [&] { zwlr_screencopy_frame_v1_destroy(frame.release()); };

        if (auto r = roundTrip(display); !r) return r;
        if (grab.failed && !gone()) {
            if (auto r = roundTrip(display); !r) return r;
        }
        if (gone()) {
            giveUp();
            continue;
        }
        // Bounded so that a lying compositor cannot make us map or allocate
        // without limit.
        constexpr std::uint32_t side = largestSide;
        if (grab.width == 0 || grab.height == 0 || grab.width > side || grab.height > side ||
            grab.stride > 4 * side + 4096 || grab.stride < 4 * grab.width)
            return fail("the compositor offered no picture for a screen");

        auto buffer = makeShmBuffer(app.shm.get(), int(grab.width), int(grab.height),
                                    int(grab.stride), grab.format);
        if (!buffer) return std::unexpected(buffer.error());
        zwlr_screencopy_frame_v1_copy(frame.get(), buffer->buffer.get());
        if (auto sent = requestSent(display); !sent) return sent;
        // The overlay's buffer, as large as the picture, is mapped while the
        // compositor copies: a failure here only means it is made later.
        wl_display_flush(display);
        if (auto memory = makeAnonymousMemory(std::size_t(grab.width) * grab.height * 4))
            screen->spare = std::move(*memory);

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!grab.done && !gone()) {
            Dispatched d = dispatchEvents(display, deadline);
            if (d == Dispatched::timedOut)
                return fail("the compositor did not hand over the picture in time");
            if (d == Dispatched::broken)
                return fail("the connection to the compositor broke while taking the picture");
        }
        if (grab.failed && !gone()) {
            if (auto r = roundTrip(display); !r) return r;
        }
        screen = findScreen(app, name);
        if (!screen) {
            giveUp();
            continue;
        }
        if (grab.failed) return fail("the compositor refused to copy the screen");

        zwlr_screencopy_frame_v1_destroy(frame.release());
        if (!known(grab.format))
            return fail("the compositor used a picture format Peekaroo does not know (" +
                        std::to_string(grab.format) + ")");
        std::uint8_t* data = buffer->memory.data();
        if (grab.invert) flipRows(data, grab.stride, int(grab.height));
        // A buffer with alpha is shown under the same alpha: opaque, as
        // the screen was.
        if (grab.format == WL_SHM_FORMAT_ARGB8888 || grab.format == WL_SHM_FORMAT_ABGR8888)
            for (std::uint32_t y = 0; y < grab.height; ++y)
                pixelWords::makeOpaque(data + std::size_t(grab.stride) * y,
                                  data + std::size_t(grab.stride) * y, grab.width);
        FrozenPicture frozen;
        frozen.shm = std::move(*buffer);
        frozen.format = grab.format;
        frozen.stride = grab.stride;
        frozen.width = int(grab.width);
        frozen.height = int(grab.height);
        screen->frozen = std::move(frozen);
        screen->shot.reset();
        // The copy holds the output's pixels as they are sent to the screen,
        // turned by its transform; the overlay shows them the same way.
        screen->shotTransform = screen->transform;
    }
    return {};
}

Result<void> capture(WlApp& app) {
    if (app.screencopyManager) {
        auto copied = captureWithScreencopy(app);
        if (copied) return {};
        report("the compositor's own screen copy did not work (" + copied.error().message +
               "), asking the desktop instead");
    }
    if (auto asked = captureWithPortal(app); !asked) return asked;
    // The portal's pictures go into buffers the compositor can show, once.
    for (auto& screen : app.screens) {
        if (!screen->shot) continue;
        auto frozen = freezePicture(app, *screen->shot);
        if (!frozen) return std::unexpected(frozen.error());
        screen->frozen = std::move(*frozen);
        screen->shot.reset();
    }
    return {};
}

}  // namespace peekaroo::wayland
