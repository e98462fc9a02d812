// What a compositor sends that our own code decodes: the events of the
// layer surface we bind by hand (any opcode, any signature, any arguments)
// and the pixels of a screencopy buffer (any size, stride and format). A
// handler hears an event only when the message carries all its fields;
// buffer pixels are read only inside the buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "wayland/state.hpp"

using namespace peekaroo;
using namespace peekaroo::wlproto;

namespace {

struct layerListener final : ZwlrLayerSurfaceV1ConfigureHandler, ZwlrLayerSurfaceV1ClosedHandler {
    std::vector<std::uint32_t> heard;
    int fields = -1;
    void HandleZwlrLayerSurfaceV1Configure(ZwlrLayerSurfaceV1ConfigureEvent e) override {
        heard = {e.Serial, e.Width, e.Height};
        fields = 3;
    }
    void HandleZwlrLayerSurfaceV1Closed(ZwlrLayerSurfaceV1ClosedEvent) override {
        heard.clear();
        fields = 0;
    }
};

// The number of fields each event's record holds, by opcode.
constexpr int layerFields[] = {3, 0};

template <class Listener, std::size_t N>
void checkHeard(const Listener& l, std::uint32_t opcode, const int (&fields)[N], int carried,
                const std::vector<wl_argument>& args) {
    if (opcode >= N) {
        FUZZ_CHECK(l.fields == -1);
        return;
    }
    if (carried < fields[opcode]) {
        FUZZ_CHECK(l.fields == -1);
        return;
    }
    FUZZ_CHECK(l.fields == fields[opcode]);
    for (int i = 0; i < l.fields; ++i) FUZZ_CHECK(l.heard[std::size_t(i)] == args[std::size_t(i)].u);
}

void events(FuzzedDataProvider& input) {
    const std::uint32_t opcode = input.ConsumeIntegralInRange<std::uint32_t>(0, 8);
    // A signature as libwayland gives it: a version number, then one
    // letter per argument, '?' before a nullable one.
    std::string signature = input.ConsumeRandomLengthString(12);
    for (char& c : signature)
        if (c == '\0') c = 'u';
    std::vector<wl_argument> args;
    wl_message message{"event", signature.c_str(), nullptr};
    const int carried = argumentCount(&message);
    args.resize(std::size_t(carried));
    for (wl_argument& a : args) a.u = input.ConsumeIntegral<std::uint32_t>();
    const wl_argument* argv = args.empty() ? nullptr : args.data();

    ZwlrLayerSurfaceV1 object(nullptr, nullptr);
    layerListener l;
    object.AddConfigureHandler(&l);
    object.AddClosedHandler(&l);
    object.Dispatch(opcode, &message, argv);
    checkHeard(l, opcode, layerFields, carried, args);
}

void buffer(FuzzedDataProvider& input) {
    static constexpr std::uint32_t formats[] = {WL_SHM_FORMAT_ARGB8888, WL_SHM_FORMAT_XRGB8888,
                                                WL_SHM_FORMAT_ABGR8888, WL_SHM_FORMAT_XBGR8888};
    const int width = input.ConsumeIntegralInRange<int>(1, 64);
    const int height = input.ConsumeIntegralInRange<int>(1, 64);
    const std::size_t stride = input.ConsumeIntegralInRange<std::size_t>(0, 400);
    const std::uint32_t format = input.ConsumeBool() ? input.PickValueInArray(formats)
                                                     : input.ConsumeIntegral<std::uint32_t>();
    const bool invert = input.ConsumeBool();
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    auto picture = wayland::imageFromBuffer(bytes.data(), bytes.size(), width, height, stride,
                                            format, invert);
    bool known = false;
    for (std::uint32_t f : formats) known = known || f == format;
    FUZZ_CHECK(bool(picture) == known);
    if (!picture) return;
    FUZZ_CHECK(picture->width == width && picture->height == height);
    const bool swap = format == WL_SHM_FORMAT_ARGB8888 || format == WL_SHM_FORMAT_XRGB8888;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* out = picture->row(invert ? height - 1 - y : y);
        for (int x = 0; x < width; ++x) {
            const std::size_t at = stride * std::size_t(y) + std::size_t(x) * 4;
            const std::uint8_t* px = out + 4 * x;
            if (at + 4 > bytes.size()) {
                FUZZ_CHECK(px[0] == 0 && px[1] == 0 && px[2] == 0 && px[3] == 0);
                continue;
            }
            FUZZ_CHECK(px[0] == bytes[at + (swap ? 2 : 0)]);
            FUZZ_CHECK(px[1] == bytes[at + 1]);
            FUZZ_CHECK(px[2] == bytes[at + (swap ? 0 : 2)]);
            FUZZ_CHECK(px[3] == 255);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
        events(input);
    else
        buffer(input);
    return 0;
}
