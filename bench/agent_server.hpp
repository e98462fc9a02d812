// `peekaroo mcp` started as an agent starts it, for the benchmarks of an
// agent's point: its standard input and output are ours, and it is
// initialized before the rounds, as an agent's server is.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class AgentServer {
public:
    // `binary mcp`, with `env` ("NAME=value") or this process's environment;
    // `question` for every request to point.
    AgentServer(const char* binary, std::string question,
                const std::vector<std::string>* env = nullptr);
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    bool ready() const { return ready_; }
    void send(const std::string& message);
    // tools/call point with request id `id`.
    void askToPoint(int id);
    // The next line the server writes.
    std::string line();

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool ready_ = false;
    std::string question_;
    std::string pending_;  // read past the last line given
};
