// The compositors' answers to "which window is where": any bytes as a sway
// get_tree reply, or as Hyprland's j/clients and j/monitors replies (a JSON
// array of both). A window named has an app or a title, each one line of
// valid UTF-8 that cleaning leaves unchanged.
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "check.hpp"
#include "core/utf8.hpp"
#include "wayland/windows.hpp"

using namespace peekaroo;
using Json = nlohmann::json;

namespace {

void checkNamed(const std::optional<wayland::NamedWindow>& window) {
    if (!window) return;
    FUZZ_CHECK(!window->app.empty() || !window->title.empty());
    for (const std::string* text : {&window->app, &window->title}) {
        FUZZ_CHECK(validUtf8(*text) == *text);
        FUZZ_CHECK(singleLine(*text) == *text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    // The point asked about, then the reply.
    std::int32_t x = 0, y = 0;
    std::memcpy(&x, data, 4);
    std::memcpy(&y, data + 4, 4);
    const bool hyprland = data[8] & 1;
    const wayland::LayoutPoint at{double(x % 8000), double(y % 8000)};
    const Json reply = Json::parse(data + 9, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    if (!hyprland) {
        checkNamed(wayland::swayWindowAt(reply, at));
    } else if (reply.is_array() && reply.size() == 2) {
        checkNamed(wayland::hyprlandWindowAt(reply[0], reply[1], at));
    }
    return 0;
}
