// A hand on a wlroots seat for the tests: a virtual pointer
// (zwlr_virtual_pointer_v1) and a virtual keyboard (zwp_virtual_keyboard_v1)
// driven by the commands given as arguments, one command an argument:
//
//   move X Y          the pointer to (X, Y) of the output layout, in logical
//                     units (fractions allowed); the layout is read from
//                     xdg_output
//   down [BUTTON]     press a button: left (the default), right, middle or an
//   up [BUTTON]       evdev code; release it
//   key CODE          press and release an evdev key code
//   keydown CODE      press or release it alone
//   keyup CODE
//   keymap LAYOUT [OPTIONS]   the keyboard's layout and XKB options, for
//                     instance "keymap us caps:swapescape"; "us" until given
//   keymapfile PATH   the keymap in that file (XKB text), as it is
//   sync              send what is queued and wait until the compositor has
//                     handled it
//
// Every pointer command is followed by a frame. Commands between two syncs
// are written to the compositor together, so a press, motions and a release
// reach the compositor (and the clients it forwards them to) in one batch, as
// a quick hand's do; xdotool cannot do that. Exits 0 once the compositor has
// handled everything, 1 with a line on stderr otherwise.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace {

struct OutputBox {
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    int x = 0, y = 0, width = 0, height = 0;
};

struct Hand {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    zwlr_virtual_pointer_manager_v1* pointers = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
    zxdg_output_manager_v1* xdgOutputs = nullptr;
    std::vector<std::unique_ptr<OutputBox>> outputs;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "virtual_input: %s\n", why.c_str());
    std::exit(1);
}

std::uint32_t now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint32_t(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

void handleXdgOutputPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* box = static_cast<OutputBox*>(data);
    box->x = x;
    box->y = y;
}
void handleXdgOutputSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    auto* box = static_cast<OutputBox*>(data);
    box->width = width;
    box->height = height;
}
void handleXdgOutputDone(void*, zxdg_output_v1*) {}
void handleXdgOutputName(void*, zxdg_output_v1*, const char*) {}
void handleXdgOutputDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener xdgOutputListener = {
    .logical_position = handleXdgOutputPosition,
    .logical_size = handleXdgOutputSize,
    .done = handleXdgOutputDone,
    .name = handleXdgOutputName,
    .description = handleXdgOutputDescription,
};

void handleGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                  std::uint32_t version) {
    auto* h = static_cast<Hand*>(data);
    const std::string_view i = interface;
    if (i == wl_seat_interface.name && !h->seat) {
        h->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (i == wl_output_interface.name) {
        auto& box = h->outputs.emplace_back(std::make_unique<OutputBox>());
        box->output =
            static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    } else if (i == zwlr_virtual_pointer_manager_v1_interface.name) {
        h->pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    } else if (i == zwp_virtual_keyboard_manager_v1_interface.name) {
        h->keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (i == zxdg_output_manager_v1_interface.name) {
        h->xdgOutputs = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
            registry, name, &zxdg_output_manager_v1_interface, std::min(version, 2u)));
    }
}
void handleGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener = {
    .global = handleGlobal,
    .global_remove = handleGlobalRemove,
};

void roundTrip(Hand& h) {
    if (wl_display_roundtrip(h.display) < 0) die("the compositor refused a request");
}

std::uint32_t buttonCode(const std::string& word) {
    if (word.empty() || word == "left") return 0x110;
    if (word == "right") return 0x111;
    if (word == "middle") return 0x112;
    return std::uint32_t(std::stoul(word, nullptr, 0));
}

// The keymap as text in a memory file, the way compositors hand keymaps out.
void sendKeymapText(Hand& h, const std::string& text) {
    const std::size_t size = text.size() + 1;
    int fd = memfd_create("virtual-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.c_str(), size) != ssize_t(size)) die("cannot write the keymap");
    zwp_virtual_keyboard_v1_keymap(h.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   std::uint32_t(size));
    close(fd);  // the request carries its own copy
}

void sendKeymap(Hand& h, const std::string& layout, const std::string& options) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) die("no xkb context");
    xkb_rule_names names{};
    names.layout = layout.c_str();
    names.options = options.empty() ? nullptr : options.c_str();
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) die("no keymap for layout " + layout + " options " + options);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    sendKeymapText(h, text);
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
}

void ensureKeyboard(Hand& h) {
    if (h.keyboard) return;
    if (!h.keyboards) die("the compositor offers no zwp_virtual_keyboard_manager_v1");
    if (!h.seat) die("the compositor offers no seat");
    h.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(h.keyboards, h.seat);
}

struct LayoutBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

LayoutBox layout(Hand& h) {
    if (!h.xdgOutputs) die("the compositor offers no zxdg_output_manager_v1");
    for (auto& box : h.outputs) {
        box->xdg = zxdg_output_manager_v1_get_xdg_output(h.xdgOutputs, box->output);
        zxdg_output_v1_add_listener(box->xdg, &xdgOutputListener, box.get());
    }
    roundTrip(h);
    if (h.outputs.empty()) die("the compositor named no outputs");
    LayoutBox all{h.outputs[0]->x, h.outputs[0]->y, h.outputs[0]->x, h.outputs[0]->y};
    for (const auto& box : h.outputs) {
        all.x0 = std::min(all.x0, box->x);
        all.y0 = std::min(all.y0, box->y);
        all.x1 = std::max(all.x1, box->x + box->width);
        all.y1 = std::max(all.y1, box->y + box->height);
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    Hand h;
    h.display = wl_display_connect(nullptr);
    if (!h.display) die("cannot reach the compositor");
    wl_registry* registry = wl_display_get_registry(h.display);
    wl_registry_add_listener(registry, &registryListener, &h);
    roundTrip(h);
    const LayoutBox all = layout(h);
    // Positions travel as fractions of the layout, in 1/256 of a unit.
    const std::uint32_t extentX = std::uint32_t(all.x1 - all.x0) * 256;
    const std::uint32_t extentY = std::uint32_t(all.y1 - all.y0) * 256;

    bool keymapSent = false;
    for (int i = 1; i < argc; ++i) {
        std::istringstream in(argv[i]);
        std::string verb, a, b;
        in >> verb >> a >> b;
        if (verb == "move" || verb == "down" || verb == "up") {
            if (!h.pointers) die("the compositor offers no zwlr_virtual_pointer_manager_v1");
            if (!h.pointer)
                h.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(h.pointers, h.seat);
            if (verb == "move") {
                if (a.empty() || b.empty()) die("move needs X and Y");
                const double x = std::stod(a) - all.x0, y = std::stod(b) - all.y0;
                const auto fx = std::uint32_t(std::clamp(std::lround(x * 256), 0L, long(extentX)));
                const auto fy = std::uint32_t(std::clamp(std::lround(y * 256), 0L, long(extentY)));
                zwlr_virtual_pointer_v1_motion_absolute(h.pointer, now(), fx, fy, extentX, extentY);
            } else {
                zwlr_virtual_pointer_v1_button(h.pointer, now(), buttonCode(a),
                                               verb == "down" ? WL_POINTER_BUTTON_STATE_PRESSED
                                                              : WL_POINTER_BUTTON_STATE_RELEASED);
            }
            zwlr_virtual_pointer_v1_frame(h.pointer);
        } else if (verb == "keymap") {
            if (a.empty()) die("keymap needs a layout");
            ensureKeyboard(h);
            sendKeymap(h, a, b);
            keymapSent = true;
        } else if (verb == "keymapfile") {
            std::ifstream file(a);
            std::stringstream text;
            text << file.rdbuf();
            if (!file || text.str().empty()) die("cannot read the keymap " + a);
            ensureKeyboard(h);
            sendKeymapText(h, text.str());
            keymapSent = true;
        } else if (verb == "key" || verb == "keydown" || verb == "keyup") {
            if (a.empty()) die(verb + " needs a key code");
            ensureKeyboard(h);
            if (!keymapSent) {
                sendKeymap(h, "us", "");
                keymapSent = true;
            }
            const auto code = std::uint32_t(std::stoul(a, nullptr, 0));
            if (verb != "keyup")
                zwp_virtual_keyboard_v1_key(h.keyboard, now(), code,
                                            WL_KEYBOARD_KEY_STATE_PRESSED);
            if (verb != "keydown")
                zwp_virtual_keyboard_v1_key(h.keyboard, now(), code,
                                            WL_KEYBOARD_KEY_STATE_RELEASED);
        } else if (verb == "sync") {
            roundTrip(h);
        } else {
            die("unknown command: " + std::string(argv[i]));
        }
    }
    roundTrip(h);
    if (h.pointer) zwlr_virtual_pointer_v1_destroy(h.pointer);
    if (h.keyboard) zwp_virtual_keyboard_v1_destroy(h.keyboard);
    roundTrip(h);
    for (auto& box : h.outputs) {
        if (box->xdg) zxdg_output_v1_destroy(box->xdg);
        wl_output_destroy(box->output);
    }
    if (h.xdgOutputs) zxdg_output_manager_v1_destroy(h.xdgOutputs);
    if (h.pointers) zwlr_virtual_pointer_manager_v1_destroy(h.pointers);
    if (h.keyboards) zwp_virtual_keyboard_manager_v1_destroy(h.keyboards);
    if (h.seat) wl_seat_destroy(h.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(h.display);
    return 0;
}
