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
class WaitingScreen final : public Pointer {
public:
    // Counts the call on entry, then blocks until the token's descriptor is readable. The reason
    // is stored before returning, so a test can still read it once the call is over.
    Result<PointOutcome> point(const PointRequest& request, const CancelToken& cancel) override {
        asked.fetch_add(1);
        {
            std::lock_guard lock(mutex);
            questions.push_back(request.question);
        }
        pollfd watch{cancel.fd(), POLLIN, 0};
        // poll returns 0 on a timeout, and then the wait simply starts again; the ten seconds are
        // no limit on the call.
        while (::poll(&watch, 1, 10000) == 0) {
        }
        reason.store(cancel.reason());
        return PointOutcome{PointOutcome::Kind::cancelled, {}};
    }

    // Atomic, because the test's thread polls these two while the call runs on another.
    std::atomic<int> asked{0};
    std::atomic<CancelToken::Why> reason{CancelToken::Why::none};
    std::mutex mutex;
    std::vector<std::string> questions;
};

// Declared so that input closes first (the server ends), then the thread
// is joined.
struct ServedPipes {
    // Stays -1 until serve() returns. It is declared before the thread and so destroyed after the
    // join, which lets the thread still write to it.
    std::atomic<int> status{-1};
    std::jthread thread;
    UniqueFd fromServer, toServer;

    // Makes one pipe for each direction and runs serve() on its own thread. The screen is held by
    // reference and must outlive this object, so the tests declare it first.
    explicit ServedPipes(Pointer& screen) {
        // When a test ends early, fromServer may close while the server still writes. Without this
        // the signal would kill the whole test process; ignored, the write fails with EPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        toServer = UniqueFd(in[1]);
        fromServer = UniqueFd(out[0]);
        // Started last, when both of the test's ends are in place. The thread closes the server's
        // ends itself after serve() returns, and closing w is what gives a test's LineReader its
        // end.
        thread = std::jthread([this, &screen, r = in[0], w = out[1]] {
            status = serve(r, w, screen, ServerTiming{50ms});
            ::close(r);
            ::close(w);
        });
    }
    // dump() without an indent escapes line feeds inside strings, so a message is always one line.
    // A failed ASSERT here leaves only send(), not the test that called it.
    void send(const Json& message) {
        ASSERT_EQ(writeAll(toServer.get(), message.dump() + "\n"), 0);
    }
    void closeInput() { toServer.reset(); }
};

Json request(int id, const std::string& method, Json params = Json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Without meta the params carry no "_meta" at all, so the call has no progress token.
Json pointCall(int id, Json meta = nullptr) {
    Json params = {{"name", "point"}, {"arguments", {{"question", "Show me"}}}};
    if (!meta.is_null()) params["_meta"] = std::move(meta);
    return request(id, "tools/call", std::move(params));
}

// Tries the condition at once and then every 5 ms, for up to 10 seconds. A passing test goes on as
// soon as it holds; only a failing one waits the full time.
template <class F>
bool eventually(F condition) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
        if (condition()) return true;
    return false;
}

TEST(Serve, AnswersBesideAWaitingCallAndNeverAnswersItOnceCancelled) {
    WaitingScreen screen;
    ServedPipes served(screen);
    LineReader replies(served.fromServer.get());
    served.send(pointCall(1, {{"progressToken", "p1"}}));
    ASSERT_TRUE(eventually([&] { return screen.asked == 1; }));

    served.send(request(2, "ping"));
    // Progress for the waiting call may come first; the ping's answer comes
    // all the same.
    int progress = 0;
    for (;;) {
        Json reply = Json::parse(replies.next().text);
        // An answer has no "method", so the default "" sends it on to the comparison below.
        if (reply.value("method", "") == "notifications/progress") {
            EXPECT_EQ(reply["params"]["progressToken"], "p1");
            ++progress;
            continue;
        }
        EXPECT_EQ(reply, Json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
        break;
    }
    // Progress seen before the ping's answer counts too. Two messages are asked for, to show that
    // progress repeats while the call waits.
    while (progress < 2) {
        Json reply = Json::parse(replies.next().text);
        ASSERT_EQ(reply["method"], "notifications/progress");
        ++progress;
    }

    // Written by hand instead of with request(), since a notification must not have an id.
    served.send({{"jsonrpc", "2.0"},
                 {"method", "notifications/cancelled"},
                 {"params", {{"requestId", 1}, {"reason", "the agent moved on"}}}});
    ASSERT_TRUE(eventually([&] { return screen.reason == CancelToken::Why::client; }));
    served.send(request(3, "ping"));
    for (;;) {
        Json reply = Json::parse(replies.next().text);
        // Progress still on its way has no id and gives null here, so it passes; only an answer to
        // call 1 fails.
        ASSERT_NE(reply.value("id", Json()), 1) << reply;
        if (reply.value("id", Json()) == 3) break;
    }
    served.closeInput();
    // Nothing may follow the answer to 3, which also rules out a late answer to call 1 during
    // shutdown.
    EXPECT_EQ(replies.next().what, LineReader::Kind::end);
    ASSERT_TRUE(eventually([&] { return served.status == 0; }));
}

TEST(Serve, TheEndOfInputTakesTheOverlayAway) {
    WaitingScreen screen;
    ServedPipes served(screen);
    served.send(pointCall(1));
    ASSERT_TRUE(eventually([&] { return screen.asked == 1; }));
    served.closeInput();
    ASSERT_TRUE(eventually([&] { return served.status == 0; }));
    // Read without waiting: serve() may return only after the call has ended and stored its
    // reason. A closed input must give gone, not client as a cancel message does.
    EXPECT_EQ(screen.reason, CancelToken::Why::gone);
}

TEST(Serve, ASecondPointWhileOneWaitsIsRefusedAtOnce) {
    WaitingScreen screen;
    ServedPipes served(screen);
    LineReader replies(served.fromServer.get());
    served.send(pointCall(1));
    ASSERT_TRUE(eventually([&] { return screen.asked == 1; }));
    served.send(pointCall(2));
    // Call 1 has no progress token and is still waiting, so the first line to arrive should be the
    // refusal of call 2.
    Json reply = Json::parse(replies.next().text);
    EXPECT_EQ(reply["id"], 2);
    // The refusal is a normal result marked as an error, not a JSON-RPC error object.
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("already pointing"),
              std::string::npos);
    // Still one: the second call was turned away before it reached the screen.
    EXPECT_EQ(screen.asked, 1);
    served.closeInput();
    ASSERT_TRUE(eventually([&] { return served.status == 0; }));
}

}  // namespace
