/*
 * Cuts a byte stream into lines, sorts each line into a kind of JSON-RPC message and writes
 * messages back as lines. LineReader collects bytes until a line feed turns up, and classify takes
 * the text of one line and checks it from the outside in, stopping at the first rule it breaks.
 * The message builders return the Json that MessageOutput::send puts on one line. The reader keeps
 * its buffer without a lock and so belongs to one thread at a time, while send takes a mutex.
 */
#include "mcp/framing.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"

namespace peekaroo::mcp {

// Lines already buffered are handed out before the next read, so one read that brings three lines
// serves three calls. The bytes before scanned_ are known to hold no line feed; each search goes
// on from there instead of starting over.
LineReader::Event LineReader::next() {
    for (;;) {
        std::size_t feed = buffer_.find('\n', scanned_);
        if (feed != std::string::npos) {
            std::string line = buffer_.substr(0, feed);
            buffer_.erase(0, feed + 1);
            scanned_ = 0;
            // This line feed ends a line already reported as tooLong, so what stands before it is
            // only that line's tail.
            if (dropping_) {
                dropping_ = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Needed besides the check below: a long line whose line feed came in the same read is
            // found by the search first. A carriage return at its end does not count towards the
            // limit here.
            if (line.size() > limit_) return {Kind::tooLong, {}};
            return {Kind::line, std::move(line)};
        }
        scanned_ = buffer_.size();
        // Keeps buffer_ from growing past limit_ plus one chunk, however long the line is.
        if (buffer_.size() > limit_) {
            // Told at once rather than at its end, which may never come.
            bool first = !dropping_;
            dropping_ = true;
            buffer_.clear();
            scanned_ = 0;
            if (first) return {Kind::tooLong, {}};
        }
        if (ended_) {
            // A last line without its line feed still counts.
            if (!buffer_.empty() && !dropping_) {
                std::string line = std::move(buffer_);
                buffer_.clear();
                scanned_ = 0;
                return {Kind::line, std::move(line)};
            }
            return {Kind::end, {}};
        }
        char chunk[65536];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read error counts as the end of input. The loop goes round once more, so that an
        // unfinished last line is still delivered before the end event.
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        buffer_.append(chunk, std::size_t(n));
    }
}

namespace {

Incoming invalid(Json id, int code, std::string message) {
    Incoming in;
    in.what = Incoming::Kind::invalid;
    in.id = std::move(id);
    in.errorCode = code;
    in.errorMessage = std::move(message);
    return in;
}

// A fraction such as 1.5, a null or an object is not usable, and classify then answers with a null
// id.
bool usableId(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

}  // namespace

Incoming classify(std::string_view line) {
    Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded())
        return invalid(nullptr, rpcError::parse, "Parse error: the line is not valid JSON");
    if (!message.is_object())
        return invalid(nullptr, rpcError::invalidRequest,
                       message.is_array()
                           ? "Invalid Request: batches are not supported, send one message a line"
                           : "Invalid Request: a message must be a JSON object");

    // The id is looked up before the other checks so that their error replies can carry it.
    auto idField = message.find("id");
    Json id = nullptr;
    if (idField != message.end() && usableId(*idField)) id = *idField;

    auto version = message.find("jsonrpc");
    if (version == message.end() || !version->is_string() || *version != "2.0")
        return invalid(id, rpcError::invalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");

    auto method = message.find("method");
    if (method == message.end()) {
        // Looked at only when there is no method: a message with both a method and a result is
        // taken as a request or notification.
        if (message.contains("result") || message.contains("error")) {
            Incoming in;
            in.what = Incoming::Kind::response;
            in.id = id;
            return in;
        }
        return invalid(id, rpcError::invalidRequest, "Invalid Request: no method");
    }
    if (!method->is_string())
        return invalid(id, rpcError::invalidRequest, "Invalid Request: method must be a string");
    // An id that is there but unusable must be refused here, since the choice below goes only by
    // whether the field exists.
    if (idField != message.end() && !usableId(*idField))
        return invalid(nullptr, rpcError::invalidRequest,
                       "Invalid Request: id must be a string or an integer");

    Incoming in;
    in.what = idField == message.end() ? Incoming::Kind::notification : Incoming::Kind::request;
    in.id = id;
    in.method = method->get_ref<const std::string&>();
    auto params = message.find("params");
    // An explicit null counts as absent, so params is an object in each request and notification
    // returned.
    if (params == message.end() || params->is_null()) {
        in.params = Json::object();
    } else if (params->is_object()) {
        in.params = std::move(*params);
    } else if (in.what == Incoming::Kind::notification) {
        // Never answered, even when it makes no sense.
        in.params = Json::object();
    } else {
        // MCP's requests all take named parameters.
        return invalid(id, rpcError::invalidParams, "Invalid params: params must be an object");
    }
    return in;
}

Json resultMessage(const Json& id, Json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json errorMessage(const Json& id, int code, std::string_view message) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", code}, {"message", std::string(message)}}}};
}

Json notificationMessage(std::string_view method, Json params) {
    return {{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
}

bool MessageOutput::send(const Json& message) {
    // Text from outside (a window title, a note) may hold broken UTF-8,
    // which must not end the message half written.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Without indentation dump writes no line breaks, and those inside strings are escaped, so
    // this is the message's only line feed.
    line += '\n';
    // The text is built before the lock is taken, so threads wait only for each other's writes.
    // Holding it for the whole write keeps two messages from mixing.
    std::lock_guard lock(mutex_);
    return writeAll(fd_, line) == 0;
}

std::string idKey(const Json& id) {
    return id.dump();
}

}  // namespace peekaroo::mcp
