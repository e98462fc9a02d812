// JSON-RPC 2.0 over standard input and output, one message a line: reading
// bounded lines, telling requests from notifications, and writing messages
// whole from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace peekaroo::mcp {

using Json = nlohmann::json;

// No client sends more in one message; a longer line is refused, not kept.
inline constexpr std::size_t longestLine = std::size_t(4) << 20;

namespace rpcError {
inline constexpr int parse = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internal = -32603;
}  // namespace rpcError

// Lines from a file descriptor, read as they come. Blocking.
class LineReader {
public:
    explicit LineReader(int fd, std::size_t limit = longestLine) : fd_(fd), limit_(limit) {}

    enum class Kind { line, tooLong, end };
    struct Event {
        Kind what;
        std::string text;  // the line without its line feed (and CR)
    };
    // The next line; tooLong once for a line over the limit, whose bytes are
    // dropped up to its line feed; end at end of input or a read error.
    Event next();

private:
    int fd_;
    std::size_t limit_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool dropping_ = false;
    bool ended_ = false;
};

// One message read, sorted by what the JSON-RPC rules make of it.
struct Incoming {
    enum class Kind {
        request,       // method and id: to be answered
        notification,  // method without id: never answered
        response,      // a client's answer; this server asks nothing
        invalid,       // to be answered with `error`
    };
    Kind what = Kind::invalid;
    Json id;  // null when there is none or it is not usable
    std::string method;
    Json params;  // an object (empty when absent)
    int errorCode = 0;
    std::string errorMessage;
};

Incoming classify(std::string_view line);

Json resultMessage(const Json& id, Json result);
Json errorMessage(const Json& id, int code, std::string_view message);
Json notificationMessage(std::string_view method, Json params);

// Writes whole messages, one line each, from any thread.
class MessageOutput {
public:
    explicit MessageOutput(int fd) : fd_(fd) {}
    // False once the other end is gone.
    bool send(const Json& message);

private:
    std::mutex mutex_;
    int fd_;
};

// A request id as a key: its JSON text ("7" and "\"7\"" differ, as ids do).
std::string idKey(const Json& id);

}  // namespace peekaroo::mcp
