// pasteInto on Wayland: the clipboard text typed through a virtual keyboard
// (zwp_virtual_keyboard_v1) with a keymap of its own, into a window the
// compositor's IPC names and focuses (sway, Hyprland). Elsewhere nothing
// says which window has the focus, so nothing is typed there.
#include "wayland/paste.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/shared_memory.hpp"
#include "feedback/feedback.hpp"
#include "settings/settings.hpp"
#include "typing/typing.hpp"
#include "wayland/ipc.hpp"
#include "wayland/state.hpp"
#include "wayland/wire.hpp"

namespace peekaroo::wayland {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr auto askWithin = 200ms;
// The window the run began in gets the focus back once the overlay is gone;
// a named program's window once the compositor has moved it there.
constexpr auto focusWithin = 1s;
constexpr auto pollEvery = 10ms;

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string textOf(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::uint32_t pidOf(const Json& object) {
    const Json* value = member(object, "pid");
    if (!value || !value->is_number_integer()) return 0;
    auto pid = value->get<std::int64_t>();
    return pid > 0 && pid <= INT32_MAX ? std::uint32_t(pid) : 0;
}

bool isView(const Json& node) {
    return member(node, "app_id") || member(node, "window_properties");
}

// A sway con id, or a Hyprland window address, as text.
std::string swayId(const Json& node) {
    const Json* id = member(node, "id");
    return id && id->is_number_integer() ? std::to_string(id->get<std::int64_t>()) : std::string();
}

const Json* swayFocused(const Json& node) {
    if (!node.is_object()) return nullptr;
    if (isView(node) && member(node, "focused") && (*member(node, "focused")) == true) return &node;
    for (const char* list : {"nodes", "floating_nodes"})
        if (const Json* children = member(node, list); children && children->is_array())
            for (const Json& child : *children)
                if (const Json* found = swayFocused(child)) return found;
    return nullptr;
}

std::vector<std::string> swayClasses(const Json& view) {
    std::vector<std::string> names;
    if (std::string app = textOf(view, "app_id"); !app.empty()) names.push_back(app);
    if (const Json* properties = member(view, "window_properties")) {
        for (const char* key : {"class", "instance"})
            if (std::string name = textOf(*properties, key); !name.empty()) names.push_back(name);
    }
    return names;
}

// sway keeps, in every container, its children in the order they last had
// the focus ("focus", most recent first): following that order from the
// root, the first view of the program met is the one used last.
const Json* swayRecent(const Json& node, std::string_view program) {
    if (!node.is_object()) return nullptr;
    if (isView(node) && typing::isProgram(program, pidOf(node), swayClasses(node))) return &node;
    std::vector<const Json*> children;
    for (const char* list : {"nodes", "floating_nodes"})
        if (const Json* some = member(node, list); some && some->is_array())
            for (const Json& child : *some) children.push_back(&child);
    std::vector<std::int64_t> order;
    if (const Json* focus = member(node, "focus"); focus && focus->is_array())
        for (const Json& id : *focus)
            if (id.is_number_integer()) order.push_back(id.get<std::int64_t>());
    auto rank = [&](const Json* child) {
        const Json* id = member(*child, "id");
        auto at = id && id->is_number_integer() ? std::ranges::find(order, id->get<std::int64_t>())
                                                : order.end();
        return at - order.begin();
    };
    std::ranges::stable_sort(children, {}, rank);
    for (const Json* child : children)
        if (const Json* found = swayRecent(*child, program)) return found;
    return nullptr;
}

}  // namespace

std::optional<std::string> swayFocusedId(const Json& tree) {
    const Json* view = swayFocused(tree);
    std::string id = view ? swayId(*view) : std::string();
    return id.empty() ? std::nullopt : std::optional(id);
}

std::optional<std::string> swayRecentId(const Json& tree, std::string_view program) {
    const Json* view = swayRecent(tree, program);
    std::string id = view ? swayId(*view) : std::string();
    return id.empty() ? std::nullopt : std::optional(id);
}

namespace {

std::vector<std::string> hyprClasses(const Json& client) {
    std::vector<std::string> names;
    for (const char* key : {"class", "initialClass"})
        if (std::string name = textOf(client, key); !name.empty()) names.push_back(name);
    return names;
}

}  // namespace

std::optional<std::string> hyprlandRecentAddress(const Json& clients, std::string_view program) {
    if (!clients.is_array()) return std::nullopt;
    // Hyprland numbers the windows by when they last had the focus, 0 the
    // most recent.
    const Json* best = nullptr;
    std::int64_t bestHistory = 0;
    for (const Json& client : clients) {
        if (!client.is_object() || !typing::isProgram(program, pidOf(client), hyprClasses(client)))
            continue;
        const Json* history = member(client, "focusHistoryID");
        std::int64_t h = history && history->is_number_integer() ? history->get<std::int64_t>()
                                                                  : INT64_MAX;
        if (!best || h < bestHistory) {
            best = &client;
            bestHistory = h;
        }
    }
    std::string address = best ? textOf(*best, "address") : std::string();
    return address.empty() ? std::nullopt : std::optional(address);
}

namespace {

// The focused window's id, as the compositor tells it now.
std::optional<std::string> focusedNow(IpcKind ipc) {
    if (ipc == IpcKind::sway) {
        auto tree = askSway(swayGetTree, "", askWithin);
        return tree ? swayFocusedId(*tree) : std::nullopt;
    }
    auto active = askHyprland("j/activewindow", askWithin);
    if (!active) return std::nullopt;
    std::string address = textOf(*active, "address");
    return address.empty() ? std::nullopt : std::optional(address);
}

std::optional<std::string> programWindow(IpcKind ipc, std::string_view program) {
    if (ipc == IpcKind::sway) {
        auto tree = askSway(swayGetTree, "", askWithin);
        return tree ? swayRecentId(*tree, program) : std::nullopt;
    }
    auto clients = askHyprland("j/clients", askWithin);
    return clients ? hyprlandRecentAddress(*clients, program) : std::nullopt;
}

void focusWindow(IpcKind ipc, const std::string& id) {
    if (ipc == IpcKind::sway)
        (void)askSway(swayRunCommand, "[con_id=" + id + "] focus", askWithin);
    else
        (void)askHyprland("dispatch focuswindow address:" + id, askWithin);
}

// Pastes that arrive meanwhile are answered: the clipboard is already ours.
bool waitForFocus(WlApp& app, IpcKind ipc, const std::string& id) {
    auto deadline = Steady::now() + focusWithin;
    while (focusedNow(ipc) != id) {
        if (Steady::now() >= deadline) return false;
        if (dispatchEvents(app.display.get(), Steady::now() + pollEvery) == Dispatched::broken)
            return false;
    }
    return true;
}

std::uint32_t milliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint32_t(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// Types `symbols` while `id` keeps the focus, asked before every key.
// False when the focus moved before the end.
bool typeInto(WlApp& app, IpcKind ipc, const std::string& id,
              const std::vector<xkb_keysym_t>& symbols, const std::string& lost) {
    std::vector<xkb_keysym_t> distinct;
    for (xkb_keysym_t s : symbols)
        if (std::ranges::find(distinct, s) == distinct.end()) distinct.push_back(s);
    std::string keymap = typing::keymapText(distinct);
    auto memory = keymap.empty() ? fail("") : makeAnonymousMemory(keymap.size() + 1);
    if (!memory) {
        reportFailure(typing::untypable);
        return false;
    }
    std::memcpy(memory->memory.data(), keymap.c_str(), keymap.size() + 1);

    Owned<zwp_virtual_keyboard_v1> keyboard(zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
        app.virtualKeyboards.get(), app.seat.get()));
    if (!requestSent(app.display.get(), keyboard.get())) {
        reportFailure(typing::cannotType);
        return false;
    }
    constexpr std::uint32_t pressed = WL_KEYBOARD_KEY_STATE_PRESSED;
    constexpr std::uint32_t released = WL_KEYBOARD_KEY_STATE_RELEASED;
    zwp_virtual_keyboard_v1_keymap(keyboard.get(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1,
                                   memory->fd.get(), std::uint32_t(keymap.size() + 1));
    // The virtual keyboard's own modifiers are the ones the window sees
    // with its keys: none, whatever the user still holds.
    zwp_virtual_keyboard_v1_modifiers(keyboard.get(), 0, 0, 0, 0);
    // A compositor that refuses the keyboard or its keymap ends the
    // connection: nothing can be typed then, and the user must hear it.
    if (!roundTrip(app.display.get())) {
        reportFailure(typing::cannotType);
        return false;
    }
    bool whole = true;
    for (xkb_keysym_t s : symbols) {
        if (focusedNow(ipc) != id) {
            reportFailure(lost);
            whole = false;
            break;
        }
        auto at = std::ranges::find(distinct, s) - distinct.begin();
        std::uint32_t code = typing::firstEvdevCode + std::uint32_t(at);
        zwp_virtual_keyboard_v1_key(keyboard.get(), milliseconds(), code, pressed);
        zwp_virtual_keyboard_v1_key(keyboard.get(), milliseconds(), code, released);
        // Handled by the compositor before the focus is asked again.
        if (!roundTrip(app.display.get())) {
            reportFailure(typing::cannotType);
            whole = false;
            break;
        }
    }
    keyboard.reset();
    (void)roundTrip(app.display.get());
    return whole;
}

}  // namespace

void rememberFocus(WlApp& app) {
    auto target = typing::targetOf(app.config);
    if (!target || !target->previous) return;
    IpcKind ipc = compositorIpc();
    if (ipc != IpcKind::none) app.cameFrom = focusedNow(ipc);
}

void pasteAfterShot(WlApp& app, const std::string& text) {
    auto target = typing::targetOf(app.config);
    if (!target) return;
    IpcKind ipc = compositorIpc();
    const bool canType = app.virtualKeyboards && app.seat && ipc != IpcKind::none;
    auto plan = typing::planPaste(*target, canType, text,
                                  app.cameFrom ? &*app.cameFrom : nullptr,
                                  [&](std::string_view program) {
                                      return programWindow(ipc, program);
                                  });
    if (!plan) {
        reportFailure(plan.error().message);
        return;
    }
    if (plan->program) focusWindow(ipc, plan->window);
    if (!waitForFocus(app, ipc, plan->window)) {
        reportFailure(plan->lost);
        return;
    }
    (void)typeInto(app, ipc, plan->window, plan->symbols, plan->lost);
}

}  // namespace peekaroo::wayland
