/*
 * Finds the window under a layout point by asking the compositor over IPC and searching its JSON
 * reply. windowAt chooses the compositor and keeps the deadline; swayWindowAt walks a tree in
 * which later matches replace earlier ones, while hyprlandWindowAt first finds the monitor and
 * then ranks a flat list of clients. Both read fields through the small helpers, which turn a
 * missing or mistyped field into a default, and both clean the names through named.
 */
#include "wayland/windows.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/utf8.hpp"
#include "wayland/ipc.hpp"

namespace peekaroo::wayland {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The pointer leads into the object and lives no longer than it. A key that is present with a JSON
// null still gives a pointer; only an absent key, or a value that is no object, gives nullptr.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

std::string textOf(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

double numberOf(const Json& object, std::string_view key, double otherwise = 0) {
    const Json* value = member(object, key);
    return value && value->is_number() ? value->get<double>() : otherwise;
}

// True for true and for any number but 0: Hyprland has sent both forms.
bool flagOf(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    return value->is_number() && value->get<double>() != 0;
}

// The right and bottom edges are left out, so neighbours never both hold a point: with windows at
// 0 and 100, each 100 wide, x = 100 belongs to the second.
bool inside(LayoutPoint at, double x, double y, double width, double height) {
    return at.x >= x && at.y >= y && at.x < x + width && at.y < y + height;
}

NamedWindow named(std::string app, std::string title) {
    return {singleLine(validUtf8(app)), singleLine(validUtf8(title))};
}

// The best match so far, shared by the whole recursion. view points into the tree being walked, so
// the tree must outlive it.
struct SwayPick {
    const Json* view = nullptr;
    bool fullscreen = false;
};

// Every level of the tree is a frame of this walk: nesting deeper than any
// desktop's (a reply may nest as deep as its size allows) is not followed.
constexpr int deepestTree = 256;

// Tiled children before floating ones, so that a later match lies above an
// earlier one; a fullscreen view covers the rest of its output.
void walkSway(const Json& node, LayoutPoint at, SwayPick& pick, int depth = 0) {
    if (!node.is_object() || depth > deepestTree) return;
    if (textOf(node, "type") == "output" && textOf(node, "name") == "__i3") return;  // scratchpad
    const Json* rect = member(node, "rect");
    // Presence of a key is enough, even when its value is null; this tells views from the
    // containers around them.
    bool isView = member(node, "app_id") || member(node, "window_properties") ||
                  member(node, "shell");
    if (isView && rect && flagOf(node, "visible") &&
        inside(at, numberOf(*rect, "x"), numberOf(*rect, "y"), numberOf(*rect, "width"),
               numberOf(*rect, "height"))) {
        bool fullscreen = flagOf(node, "fullscreen_mode");
        // A later match replaces an earlier one, except that an ordinary view never replaces a
        // fullscreen one. A floating window met after a tiled one wins, but not over a fullscreen
        // view found before it.
        if (fullscreen || !pick.fullscreen) pick = {&node, fullscreen};
    }
    for (std::string_view children : {"nodes", "floating_nodes"}) {
        const Json* list = member(node, children);
        if (!list || !list->is_array()) continue;
        // Children are walked whether or not the point lies in this node's rect; only a view's own
        // rect is tested.
        for (const Json& child : *list) walkSway(child, at, pick, depth + 1);
    }
}

}  // namespace

std::optional<NamedWindow> swayWindowAt(const Json& tree, LayoutPoint at) {
    SwayPick pick;
    walkSway(tree, at, pick);
    if (!pick.view) return std::nullopt;
    const Json& view = *pick.view;
    std::string app = textOf(view, "app_id");
    // An app_id that is null or absent reads as empty, and the window's class stands in for it.
    if (app.empty())
        if (const Json* properties = member(view, "window_properties"))
            app = textOf(*properties, "class");
    NamedWindow found = named(app, textOf(view, "name"));
    // A window with only one of the two names is still reported; with neither there is nothing to
    // tell.
    if (found.app.empty() && found.title.empty()) return std::nullopt;
    return found;
}

std::optional<NamedWindow> hyprlandWindowAt(const Json& clients, const Json& monitors,
                                            LayoutPoint at) {
    if (!clients.is_array() || !monitors.is_array()) return std::nullopt;
    const Json* monitor = nullptr;
    for (const Json& m : monitors) {
        double scale = numberOf(m, "scale", 1);
        if (scale <= 0) scale = 1;
        // Mode pixels become layout units: 3840 by 2160 at scale 2 covers 1920 by 1080, and with
        // transform 1 it covers 1080 by 1920.
        double width = numberOf(m, "width") / scale, height = numberOf(m, "height") / scale;
        // Transforms are 0 to 7, the odd ones turned a quarter; anything
        // else (a number no int holds among them) turns nothing.
        const double transform = numberOf(m, "transform");
        // The range is tested before the cast, because converting a double that int cannot hold is
        // undefined.
        if (transform >= 0 && transform <= 7 && int(transform) % 2 == 1) std::swap(width, height);
        if (inside(at, numberOf(m, "x"), numberOf(m, "y"), width, height)) {
            monitor = &m;
            break;
        }
    }
    if (!monitor) return std::nullopt;
    // The fallback here is -1 and a client's missing monitor reads as -2, so two absent ids never
    // count as the same monitor.
    const double monitorId = numberOf(*monitor, "id", -1);
    auto workspaceId = [](const Json& holder, std::string_view key) {
        const Json* workspace = member(holder, key);
        return workspace ? numberOf(*workspace, "id") : 0;
    };
    // An absent workspace reads as 0; for the special one, 0 means that none is shown, which
    // onSpecial checks below.
    const double active = workspaceId(*monitor, "activeWorkspace");
    const double special = workspaceId(*monitor, "specialWorkspace");

    // A special workspace is shown over the others, a fullscreen window over
    // its workspace, floating and pinned ones over tiled ones; among equals
    // the one focused last is taken as the one on top.
    const Json* best = nullptr;
    // Below every real rank, so the first client that passes the tests is taken whatever its
    // history.
    int bestRank = -1;
    double bestHistory = 0;
    for (const Json& client : clients) {
        if (!client.is_object() || !flagOf(client, "mapped") || flagOf(client, "hidden")) continue;
        const double workspace = workspaceId(client, "workspace");
        const bool pinned = flagOf(client, "pinned") && numberOf(client, "monitor", -2) == monitorId;
        const bool onSpecial = special != 0 && workspace == special;
        // Pinned windows count on whichever workspace is active, but only on the monitor that
        // holds the point.
        if (workspace != active && !onSpecial && !pinned) continue;
        const Json* place = member(client, "at");
        const Json* size = member(client, "size");
        // The array and its length are checked before indexing: a const JSON array must not be
        // read past its end, and get<double> throws on a value of another type such as a string.
        if (!place || !size || !place->is_array() || !size->is_array() || place->size() != 2 ||
            size->size() != 2 || !(*place)[0].is_number() || !(*place)[1].is_number() ||
            !(*size)[0].is_number() || !(*size)[1].is_number())
            continue;
        if (!inside(at, (*place)[0].get<double>(), (*place)[1].get<double>(),
                    (*size)[0].get<double>(), (*size)[1].get<double>()))
            continue;
        int rank = onSpecial                      ? 3
                   : flagOf(client, "fullscreen") ? 2
                   : flagOf(client, "floating") || pinned ? 1
                                                  : 0;
        // The lowest number was focused last, so a client without one loses to those that have it.
        // A floating window with history 3 beats a tiled one with 0, since rank comes first; of
        // two floating ones with 1 and 3, the first wins.
        double history = numberOf(client, "focusHistoryID", 1e9);
        if (rank > bestRank || (rank == bestRank && history < bestHistory)) {
            best = &client;
            bestRank = rank;
            bestHistory = history;
        }
    }
    if (!best) return std::nullopt;
    NamedWindow found = named(textOf(*best, "class"), textOf(*best, "title"));
    if (found.app.empty() && found.title.empty()) return std::nullopt;
    return found;
}

WindowAnswer windowAt(LayoutPoint at, std::chrono::milliseconds limit) {
    // Fixed once, so that both Hyprland requests share one limit instead of getting a full one
    // each.
    const auto deadline = Clock::now() + limit;
    switch (compositorIpc()) {
    case IpcKind::none: return {};
    case IpcKind::sway: {
        auto tree = askSway(swayGetTree, "", deadline);
        if (!tree) return {};
        // told is true even when no window was found: that is the bare desktop, unlike the empty
        // answer for a failed request.
        return {true, swayWindowAt(*tree, at)};
    }
    case IpcKind::hyprland: break;
    }
    // Clients and monitors come from two requests, so the replies may describe slightly different
    // moments.
    auto clients = askHyprland("j/clients", deadline);
    if (!clients) return {};
    auto monitors = askHyprland("j/monitors", deadline);
    if (!monitors) return {};
    return {true, hyprlandWindowAt(*clients, *monitors, at)};
}

}  // namespace peekaroo::wayland
