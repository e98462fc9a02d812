#include "wayland/windows.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace peekaroo::wayland {
namespace {

using json = nlohmann::json;
using clock = std::chrono::steady_clock;

// A desktop with hundreds of windows answers in well under this; more is a
// fault, not a tree worth waiting for.
constexpr std::size_t largestReply = 16u << 20;

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

std::string textOf(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

double numberOf(const json& object, std::string_view key, double otherwise = 0) {
    const json* value = member(object, key);
    return value && value->is_number() ? value->get<double>() : otherwise;
}

// True for true and for any number but 0: Hyprland has sent both forms.
bool flagOf(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    return value->is_number() && value->get<double>() != 0;
}

bool inside(layoutPoint at, double x, double y, double width, double height) {
    return at.x >= x && at.y >= y && at.x < x + width && at.y < y + height;
}

namedWindow named(std::string app, std::string title) {
    return {singleLine(validUtf8(app)), singleLine(validUtf8(title))};
}

struct swayPick {
    const json* view = nullptr;
    bool fullscreen = false;
};

// Every level of the tree is a frame of this walk: nesting deeper than any
// desktop's (a reply may nest as deep as its size allows) is not followed.
constexpr int deepestTree = 256;

// Tiled children before floating ones, so that a later match lies above an
// earlier one; a fullscreen view covers the rest of its output.
void walkSway(const json& node, layoutPoint at, swayPick& pick, int depth = 0) {
    if (!node.is_object() || depth > deepestTree) return;
    if (textOf(node, "type") == "output" && textOf(node, "name") == "__i3") return;  // scratchpad
    const json* rect = member(node, "rect");
    bool isView = member(node, "app_id") || member(node, "window_properties") ||
                  member(node, "shell");
    if (isView && rect && flagOf(node, "visible") &&
        inside(at, numberOf(*rect, "x"), numberOf(*rect, "y"), numberOf(*rect, "width"),
               numberOf(*rect, "height"))) {
        bool fullscreen = flagOf(node, "fullscreen_mode");
        if (fullscreen || !pick.fullscreen) pick = {&node, fullscreen};
    }
    for (std::string_view children : {"nodes", "floating_nodes"}) {
        const json* list = member(node, children);
        if (!list || !list->is_array()) continue;
        for (const json& child : *list) walkSway(child, at, pick, depth + 1);
    }
}

// Reads until `wanted` bytes (or the end, when wanted is 0) or the deadline.
bool readReply(int fd, std::string& out, std::size_t wanted, clock::time_point deadline) {
    char chunk[65536];
    while (wanted == 0 || out.size() < wanted) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        std::size_t room = wanted ? std::min(sizeof chunk, wanted - out.size()) : sizeof chunk;
        ssize_t n = ::read(fd, chunk, room);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        if (n == 0) return wanted == 0;
        out.append(chunk, std::size_t(n));
        if (out.size() > largestReply) return false;
    }
    return true;
}

bool writeAll(int fd, std::string_view data, clock::time_point deadline) {
    while (!data.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

UniqueFd connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    // A local socket connects at once or not at all (EAGAIN: a full queue).
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

std::optional<json> askSwayAt(const std::string& path, std::uint32_t type,
                              std::string_view payload, clock::time_point deadline) {
    UniqueFd fd = connectTo(path);
    if (!fd) return std::nullopt;
    constexpr std::string_view magic = "i3-ipc";
    std::string request(magic);
    std::uint32_t header[2] = {std::uint32_t(payload.size()), type};  // the host's byte order
    request.append(reinterpret_cast<const char*>(header), sizeof header);
    request.append(payload);
    if (!writeAll(fd.get(), request, deadline)) return std::nullopt;
    std::string head;
    if (!readReply(fd.get(), head, magic.size() + sizeof header, deadline)) return std::nullopt;
    if (!head.starts_with(magic)) return std::nullopt;
    std::memcpy(header, head.data() + magic.size(), sizeof header);
    if (header[1] != type || header[0] == 0 || header[0] > largestReply) return std::nullopt;
    std::string body;
    if (!readReply(fd.get(), body, header[0], deadline)) return std::nullopt;
    json tree = json::parse(body, nullptr, false);
    if (tree.is_discarded()) return std::nullopt;
    return tree;
}

// Hyprland answers one request per connection and then closes it.
std::optional<json> askHyprlandAt(const std::string& path, std::string_view request,
                                  clock::time_point deadline) {
    UniqueFd fd = connectTo(path);
    if (!fd || !writeAll(fd.get(), request, deadline)) return std::nullopt;
    std::string body;
    if (!readReply(fd.get(), body, 0, deadline)) return std::nullopt;
    json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded()) return std::nullopt;
    return reply;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::optional<namedWindow> swayWindowAt(const json& tree, layoutPoint at) {
    swayPick pick;
    walkSway(tree, at, pick);
    if (!pick.view) return std::nullopt;
    const json& view = *pick.view;
    std::string app = textOf(view, "app_id");
    if (app.empty())
        if (const json* properties = member(view, "window_properties"))
            app = textOf(*properties, "class");
    namedWindow found = named(app, textOf(view, "name"));
    if (found.app.empty() && found.title.empty()) return std::nullopt;
    return found;
}

std::optional<namedWindow> hyprlandWindowAt(const json& clients, const json& monitors,
                                            layoutPoint at) {
    if (!clients.is_array() || !monitors.is_array()) return std::nullopt;
    const json* monitor = nullptr;
    for (const json& m : monitors) {
        double scale = numberOf(m, "scale", 1);
        if (scale <= 0) scale = 1;
        double width = numberOf(m, "width") / scale, height = numberOf(m, "height") / scale;
        // Transforms are 0 to 7, the odd ones turned a quarter; anything
        // else (a number no int holds among them) turns nothing.
        const double transform = numberOf(m, "transform");
        if (transform >= 0 && transform <= 7 && int(transform) % 2 == 1) std::swap(width, height);
        if (inside(at, numberOf(m, "x"), numberOf(m, "y"), width, height)) {
            monitor = &m;
            break;
        }
    }
    if (!monitor) return std::nullopt;
    const double monitorId = numberOf(*monitor, "id", -1);
    auto workspaceId = [](const json& holder, std::string_view key) {
        const json* workspace = member(holder, key);
        return workspace ? numberOf(*workspace, "id") : 0;
    };
    const double active = workspaceId(*monitor, "activeWorkspace");
    const double special = workspaceId(*monitor, "specialWorkspace");

    // A special workspace is shown over the others, a fullscreen window over
    // its workspace, floating and pinned ones over tiled ones; among equals
    // the one focused last is taken as the one on top.
    const json* best = nullptr;
    int bestRank = -1;
    double bestHistory = 0;
    for (const json& client : clients) {
        if (!client.is_object() || !flagOf(client, "mapped") || flagOf(client, "hidden")) continue;
        const double workspace = workspaceId(client, "workspace");
        const bool pinned = flagOf(client, "pinned") && numberOf(client, "monitor", -2) == monitorId;
        const bool onSpecial = special != 0 && workspace == special;
        if (workspace != active && !onSpecial && !pinned) continue;
        const json* place = member(client, "at");
        const json* size = member(client, "size");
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
        double history = numberOf(client, "focusHistoryID", 1e9);
        if (rank > bestRank || (rank == bestRank && history < bestHistory)) {
            best = &client;
            bestRank = rank;
            bestHistory = history;
        }
    }
    if (!best) return std::nullopt;
    namedWindow found = named(textOf(*best, "class"), textOf(*best, "title"));
    if (found.app.empty() && found.title.empty()) return std::nullopt;
    return found;
}

namespace {

// Hyprland's socket for this instance, or "" when none is named.
std::string hyprlandSocket() {
    std::string signature = environment("HYPRLAND_INSTANCE_SIGNATURE");
    std::string runtime = environment("XDG_RUNTIME_DIR");
    if (signature.empty() || runtime.empty() || signature.find('/') != std::string::npos)
        return {};
    return runtime + "/hypr/" + signature + "/.socket.sock";
}

}  // namespace

ipcKind compositorIpc() {
    if (!environment("SWAYSOCK").empty()) return ipcKind::sway;
    return hyprlandSocket().empty() ? ipcKind::none : ipcKind::hyprland;
}

std::optional<json> askSway(std::uint32_t type, std::string_view payload,
                            std::chrono::milliseconds limit) {
    std::string sway = environment("SWAYSOCK");
    if (sway.empty()) return std::nullopt;
    return askSwayAt(sway, type, payload, clock::now() + limit);
}

std::optional<json> askHyprland(std::string_view request, std::chrono::milliseconds limit) {
    std::string socket = hyprlandSocket();
    if (socket.empty()) return std::nullopt;
    return askHyprlandAt(socket, request, clock::now() + limit);
}

windowAnswer windowAt(layoutPoint at, std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    if (std::string sway = environment("SWAYSOCK"); !sway.empty()) {
        constexpr std::uint32_t getTree = 4;
        auto tree = askSwayAt(sway, getTree, "", deadline);
        if (!tree) return {};
        return {true, swayWindowAt(*tree, at)};
    }
    std::string socket = hyprlandSocket();
    if (socket.empty()) return {};
    auto clients = askHyprlandAt(socket, "j/clients", deadline);
    if (!clients) return {};
    auto monitors = askHyprlandAt(socket, "j/monitors", deadline);
    if (!monitors) return {};
    return {true, hyprlandWindowAt(*clients, *monitors, at)};
}

}  // namespace peekaroo::wayland
