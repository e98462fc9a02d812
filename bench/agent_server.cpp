/*
 * Starts a server program as a child process and talks to it through two pipes, one JSON message
 * per line. The constructor spawns the child and completes the initialize handshake, so a request
 * may follow once ready() is true. send() adds the newline that ends a message, and line() blocks
 * until a whole line has come back, keeping surplus bytes in pending_ for the next call.
 */
#include "agent_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <nlohmann/json.hpp>

extern char** environ;

AgentServer::AgentServer(const char* binary, std::string question,
                         const std::vector<std::string>* env)
    : question_(std::move(question)) {
    // These pointers borrow the strings in *env, which must stay unchanged until the spawn. The
    // null pointer ends the list.
    std::vector<char*> vars;
    if (env) {
        for (const std::string& v : *env) vars.push_back(const_cast<char*>(v.c_str()));
        vars.push_back(nullptr);
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the copies, so the child keeps only descriptors 0 and 1 of
    // these pipes.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char name[] = "peekaroo", mcp[] = "mcp";
    char* argv[] = {name, mcp, nullptr};
    if (::posix_spawn(&pid_, binary, &actions, nullptr, argv, env ? vars.data() : environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ <= 0) return;
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    // Blocks until the server answers; if its output ends first, line() returns an empty string
    // and ready_ stays false.
    ready_ = !line().empty();
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

AgentServer::~AgentServer() {
    // Its input closed, the server calls off what runs and ends.
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

void AgentServer::send(const std::string& message) {
    const std::string framed = message + "\n";
    (void)!::write(to_, framed.data(), framed.size());
}

void AgentServer::askToPoint(int id) {
    const nlohmann::json call = {
        {"jsonrpc", "2.0"},
        {"id", id},
        {"method", "tools/call"},
        {"params", {{"name", "point"}, {"arguments", {{"question", question_}}}}}};
    send(call.dump());
}

std::string AgentServer::line() {
    // Read in blocks: an answer holds its pictures, and a byte at a time
    // would time the reading here rather than the server.
    for (;;) {
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return text;
        }
        char block[65536];
        const ssize_t got = ::read(from_, block, sizeof block);
        // At the end of the stream or on a read error, an unfinished last line is handed out once;
        // later calls return an empty string.
        if (got <= 0) return std::exchange(pending_, {});
        pending_.append(block, std::size_t(got));
    }
}
