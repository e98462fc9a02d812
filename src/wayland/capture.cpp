// Freezing the screens: each output copied through wlr-screencopy into a
// buffer of ours and converted to an RGBA picture; the desktop portal when
// the compositor cannot.
#include <cstring>
#include <string>
#include <vector>

#include "core/report.hpp"
#include "render/words.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {
namespace {

using namespace wlproto;

// What the compositor says about one output's copy.
struct frameGrab final : ZwlrScreencopyFrameV1BufferHandler,
                         ZwlrScreencopyFrameV1FlagsHandler,
                         ZwlrScreencopyFrameV1ReadyHandler,
                         ZwlrScreencopyFrameV1FailedHandler,
                         ZwlrScreencopyFrameV1DamageHandler,
                         ZwlrScreencopyFrameV1LinuxDmabufHandler,
                         ZwlrScreencopyFrameV1BufferDoneHandler {
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
    bool done = false, failed = false, invert = false;

    void HandleZwlrScreencopyFrameV1Buffer(ZwlrScreencopyFrameV1BufferEvent e) override {
        format = e.Format;
        width = e.Width;
        height = e.Height;
        stride = e.Stride;
    }
    void HandleZwlrScreencopyFrameV1Flags(ZwlrScreencopyFrameV1FlagsEvent e) override {
        invert = (e.Flags & 1u) != 0;
    }
    void HandleZwlrScreencopyFrameV1Ready(ZwlrScreencopyFrameV1ReadyEvent) override { done = true; }
    void HandleZwlrScreencopyFrameV1Failed(ZwlrScreencopyFrameV1FailedEvent) override {
        done = true;
        failed = true;
    }
    void HandleZwlrScreencopyFrameV1BufferDone(ZwlrScreencopyFrameV1BufferDoneEvent) override {}
    void HandleZwlrScreencopyFrameV1Damage(ZwlrScreencopyFrameV1DamageEvent) override {}
    void HandleZwlrScreencopyFrameV1LinuxDmabuf(ZwlrScreencopyFrameV1LinuxDmabufEvent) override {}
};

// A screen's picture is bounded so that a lying compositor cannot make us
// map or allocate without limit (16384 pixels a side is beyond any output).
constexpr std::uint32_t largestSide = 16384;

using words::load;
using words::store;

}  // namespace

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
            words::swapToOpaque(in, out, whole);
        } else {
            for (std::size_t x = 0; x < whole; ++x) store(out + 4 * x, load(in + 4 * x) | 0xFF000000u);
        }
        std::memset(out + 4 * whole, 0, rowBytes - 4 * whole);
    }
    return picture;
}

Result<void> captureWithScreencopy(wlApp& app) {
    wl_display* display = app.display.get();
    // The screens named now are this shot; outputs announced meanwhile are
    // not in it, and one removed meanwhile is left out. Each is looked up
    // again after every round trip or dispatch, which may have removed it.
    std::vector<std::uint32_t> names;
    for (const auto& screen : app.screens) names.push_back(screen->name);
    for (std::uint32_t name : names) {
        wlScreen* screen = findScreen(app, name);
        if (!screen) continue;
        auto made = app.copyMgr->CaptureOutput(0, screen->output.get());
        if (!made.sent) return std::unexpected(made.sent.error());
        ZwlrScreencopyFrameV1& frame = *made.object;
        frameGrab grab;
        frame.AddBufferHandler(&grab);
        frame.AddBufferDoneHandler(&grab);
        frame.AddFlagsHandler(&grab);
        frame.AddReadyHandler(&grab);
        frame.AddFailedHandler(&grab);
        // A frame of an output that went away is given up, not failed. A
        // compositor may fail the copy of an output it is taking away before
        // it says the output is gone: one more round trip tells.
        auto gone = [&] { return findScreen(app, name) == nullptr; };
        auto giveUp = [&] { (void)frame.Destroy(); };

        if (auto r = roundTrip(display); !r) return r;
        if (grab.failed && !gone()) {
            if (auto r = roundTrip(display); !r) return r;
        }
        if (gone()) {
            giveUp();
            continue;
        }
        if (grab.width == 0 || grab.height == 0 || grab.width > largestSide ||
            grab.height > largestSide || grab.stride > 4 * largestSide + 4096)
            return fail("the compositor offered no picture for a screen");

        auto buffer = makeShmBuffer(app.shm.get(), int(grab.width), int(grab.height),
                                    int(grab.stride), grab.format);
        if (!buffer) return std::unexpected(buffer.error());
        if (auto r = frame.Copy(buffer->buffer.get()); !r) return r;

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!grab.done && !gone()) {
            dispatched d = dispatch(display, deadline);
            if (d == dispatched::timedOut)
                return fail("the compositor did not hand over the picture in time");
            if (d == dispatched::broken)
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

        screen->shot =
            imageFromBuffer(buffer->memory.data(), buffer->memory.size(), int(grab.width),
                            int(grab.height), grab.stride, grab.format, grab.invert);
        (void)frame.Destroy();
        if (!screen->shot)
            return fail("the compositor used a picture format Peekaroo does not know (" +
                        std::to_string(grab.format) + ")");
        // The copy holds the output's pixels as they are sent to the screen,
        // turned by its transform; the overlay shows them the same way.
        screen->shotTransform = screen->transform;
        // An XRGB buffer of the picture's own size can be shown as it is:
        // the overlay's first paint writes into it instead of fresh memory.
        if ((grab.format == WL_SHM_FORMAT_XRGB8888 || grab.format == WL_SHM_FORMAT_ARGB8888) &&
            grab.stride == grab.width * 4)
            screen->captured = std::move(*buffer);
    }
    return {};
}

Result<void> capture(wlApp& app) {
    if (app.copyMgr) {
        auto copied = captureWithScreencopy(app);
        if (copied) return {};
        report("the compositor's own screen copy did not work (" + copied.error().message +
               "), asking the desktop instead");
    }
    return captureWithPortal(app);
}

}  // namespace peekaroo::wayland
