/*
 * Asks sway or Hyprland one question over its Unix socket and returns the parsed JSON, or nothing
 * on any failure. The environment picks the socket path, and each request opens its own
 * connection, which closes when its descriptor goes out of scope. The two protocols differ in how
 * a reply ends: sway's header gives the body's length, while Hyprland's reply runs until the
 * connection closes. A single deadline is handed down through sending and reading, so the steps
 * share one time budget.
 */
#include "wayland/ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/unique_fd.hpp"

namespace peekaroo::wayland {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A desktop with hundreds of windows answers in well under this; more is a
// fault, not a tree worth waiting for.
constexpr std::size_t largestReply = 16u << 20;

// Reads until `wanted` bytes (or the end, when wanted is 0) or the deadline.
bool readReply(int fd, std::string& out, std::size_t wanted, Clock::time_point deadline) {
    char chunk[65536];
    while (wanted == 0 || out.size() < wanted) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as expired.
        // Recomputed on each pass, so interruptions and small pieces don't extend the wait.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Never reads past `wanted`: what follows a header stays in the socket for the next call.
        std::size_t room = wanted ? std::min(sizeof chunk, wanted - out.size()) : sizeof chunk;
        ssize_t n = ::read(fd, chunk, room);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        // The end of the stream completes an unbounded reply but cuts a counted one short.
        if (n == 0) return wanted == 0;
        out.append(chunk, std::size_t(n));
        if (out.size() > largestReply) return false;
    }
    return true;
}

bool writeAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // A peer that has closed gives an error here instead of a SIGPIPE, which would by default
        // end the process. A partial send is normal; the loop sends the rest.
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
    // The path must leave room for a terminating NUL, which the zeroed address already holds.
    if (path.empty() || path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking, so that waiting happens in poll, where the deadline applies.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    // A local socket connects at once or not at all (EAGAIN: a full queue).
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Hyprland's socket for this instance, or "" when none is named.
std::string hyprlandSocket() {
    std::string signature = environment("HYPRLAND_INSTANCE_SIGNATURE");
    std::string runtime = environment("XDG_RUNTIME_DIR");
    // The signature must be a single directory name in the path below.
    if (signature.empty() || runtime.empty() || signature.find('/') != std::string::npos)
        return {};
    return runtime + "/hypr/" + signature + "/.socket.sock";
}

std::optional<Json> askSwayAt(const std::string& path, std::uint32_t type,
                              std::string_view payload, Clock::time_point deadline) {
    UniqueFd fd = connectTo(path);
    if (!fd) return std::nullopt;
    constexpr std::string_view magic = "i3-ipc";
    std::string request(magic);
    // Payload length, then type: a tree request with no payload is 6 + 8 = 14 bytes, with length 0
    // and type 4.
    std::uint32_t header[2] = {std::uint32_t(payload.size()), type};  // the host's byte order
    request.append(reinterpret_cast<const char*>(header), sizeof header);
    request.append(payload);
    if (!writeAll(fd.get(), request, deadline)) return std::nullopt;
    std::string head;
    if (!readReply(fd.get(), head, magic.size() + sizeof header, deadline)) return std::nullopt;
    if (!head.starts_with(magic)) return std::nullopt;
    std::memcpy(header, head.data() + magic.size(), sizeof header);
    // A zero length must stop here: readReply would take it as "until the end" and wait for a
    // close.
    if (header[1] != type || header[0] == 0 || header[0] > largestReply) return std::nullopt;
    std::string body;
    if (!readReply(fd.get(), body, header[0], deadline)) return std::nullopt;
    // With exceptions off, malformed text comes back as a discarded value.
    Json tree = Json::parse(body, nullptr, false);
    if (tree.is_discarded()) return std::nullopt;
    return tree;
}

// Hyprland answers one request per connection and then closes it.
std::optional<Json> askHyprlandAt(const std::string& path, std::string_view request,
                                  Clock::time_point deadline) {
    UniqueFd fd = connectTo(path);
    if (!fd || !writeAll(fd.get(), request, deadline)) return std::nullopt;
    std::string body;
    if (!readReply(fd.get(), body, 0, deadline)) return std::nullopt;
    Json reply = Json::parse(body, nullptr, false);
    if (reply.is_discarded()) return std::nullopt;
    return reply;
}

}  // namespace

IpcKind compositorIpc() {
    // Only the variables are looked at; the socket named may still not answer.
    if (!environment("SWAYSOCK").empty()) return IpcKind::sway;
    return hyprlandSocket().empty() ? IpcKind::none : IpcKind::hyprland;
}

std::optional<Json> askSway(std::uint32_t type, std::string_view payload,
                            Clock::time_point deadline) {
    std::string sway = environment("SWAYSOCK");
    if (sway.empty()) return std::nullopt;
    return askSwayAt(sway, type, payload, deadline);
}

std::optional<Json> askHyprland(std::string_view request, Clock::time_point deadline) {
    std::string socket = hyprlandSocket();
    if (socket.empty()) return std::nullopt;
    return askHyprlandAt(socket, request, deadline);
}

std::optional<Json> askSway(std::uint32_t type, std::string_view payload,
                            std::chrono::milliseconds limit) {
    // The limit becomes a fixed point in time once, before connecting.
    return askSway(type, payload, Clock::now() + limit);
}

std::optional<Json> askHyprland(std::string_view request, std::chrono::milliseconds limit) {
    return askHyprland(request, Clock::now() + limit);
}

}  // namespace peekaroo::wayland
