// serve() in this process, over pipes, with a screen that waits until it is
// told to stop: the call runs beside the reading, and every way a wait ends
// reaches the screen. Under ThreadSanitizer a race fails the test.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "mcp/framing.hpp"
#include "mcp/server.hpp"

namespace {

using namespace peekaroo;
using namespace peekaroo::mcp;
using namespace std::chrono_literals;

// Waits on the token's descriptor, as a front end's event loop would.
class waitingScreen final : public pointer {
public:
    Result<pointOutcome> point(const pointRequest& request, const cancelToken& cancel) override {
        asked.fetch_add(1);
        {
            std::lock_guard lock(mutex);
            questions.push_back(request.question);
        }
        pollfd watch{cancel.fd(), POLLIN, 0};
        while (::poll(&watch, 1, 10000) == 0) {
        }
        reason.store(cancel.reason());
        return pointOutcome{pointOutcome::kind::cancelled, {}};
    }

    std::atomic<int> asked{0};
    std::atomic<cancelToken::why> reason{cancelToken::why::none};
    std::mutex mutex;
    std::vector<std::string> questions;
};

// Declared so that input closes first (the server ends), then the thread
// is joined.
struct servedPipes {
    std::atomic<int> status{-1};
    std::jthread thread;
    UniqueFd fromServer, toServer;

    explicit servedPipes(pointer& screen) {
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        toServer = UniqueFd(in[1]);
        fromServer = UniqueFd(out[0]);
        thread = std::jthread([this, &screen, r = in[0], w = out[1]] {
            status = serve(r, w, screen, serverTiming{50ms});
            ::close(r);
            ::close(w);
        });
    }
    void send(const json& message) {
        ASSERT_EQ(writeAll(toServer.get(), message.dump() + "\n"), 0);
    }
    void closeInput() { toServer.reset(); }
};

json request(int id, const std::string& method, json params = json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json pointCall(int id, json meta = nullptr) {
    json params = {{"name", "point"}, {"arguments", {{"question", "Show me"}}}};
    if (!meta.is_null()) params["_meta"] = std::move(meta);
    return request(id, "tools/call", std::move(params));
}

template <class F>
bool eventually(F condition) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
        if (condition()) return true;
    return false;
}

TEST(Serve, AnswersBesideAWaitingCallAndNeverAnswersItOnceCancelled) {
    waitingScreen screen;
    servedPipes served(screen);
    lineReader replies(served.fromServer.get());
    served.send(pointCall(1, {{"progressToken", "p1"}}));
    ASSERT_TRUE(eventually([&] { return screen.asked == 1; }));

    served.send(request(2, "ping"));
    // Progress for the waiting call may come first; the ping's answer comes
    // all the same.
    int progress = 0;
    for (;;) {
        json reply = json::parse(replies.next().text);
        if (reply.value("method", "") == "notifications/progress") {
            EXPECT_EQ(reply["params"]["progressToken"], "p1");
            ++progress;
            continue;
        }
        EXPECT_EQ(reply, json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
        break;
    }
    while (progress < 2) {
        json reply = json::parse(replies.next().text);
        ASSERT_EQ(reply["method"], "notifications/progress");
        ++progress;
    }

    served.send({{"jsonrpc", "2.0"},
                 {"method", "notifications/cancelled"},
                 {"params", {{"requestId", 1}, {"reason", "the agent moved on"}}}});
    ASSERT_TRUE(eventually([&] { return screen.reason == cancelToken::why::client; }));
    served.send(request(3, "ping"));
    for (;;) {
        json reply = json::parse(replies.next().text);
        ASSERT_NE(reply.value("id", json()), 1) << reply;
        if (reply.value("id", json()) == 3) break;
    }
    served.closeInput();
    EXPECT_EQ(replies.next().what, lineReader::kind::end);
    ASSERT_TRUE(eventually([&] { return served.status == 0; }));
}

TEST(Serve, TheEndOfInputTakesTheOverlayAway) {
    waitingScreen screen;
    servedPipes served(screen);
    served.send(pointCall(1));
    ASSERT_TRUE(eventually([&] { return screen.asked == 1; }));
    served.closeInput();
    ASSERT_TRUE(eventually([&] { return served.status == 0; }));
    EXPECT_EQ(screen.reason, cancelToken::why::gone);
}

TEST(Serve, ASecondPointWhileOneWaitsIsRefusedAtOnce) {
    waitingScreen screen;
    servedPipes served(screen);
    lineReader replies(served.fromServer.get());
    served.send(pointCall(1));
    ASSERT_TRUE(eventually([&] { return screen.asked == 1; }));
    served.send(pointCall(2));
    json reply = json::parse(replies.next().text);
    EXPECT_EQ(reply["id"], 2);
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("already pointing"),
              std::string::npos);
    EXPECT_EQ(screen.asked, 1);
    served.closeInput();
    ASSERT_TRUE(eventually([&] { return served.status == 0; }));
}

}  // namespace
