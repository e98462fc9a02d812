/*
 * Serves MCP over a pair of file descriptors. serve reads one line at a time and hands it to
 * Server::handle, which answers short requests on the spot and gives each accepted tools/call a
 * thread of its own, so that a cancellation can still be read while a person is pointing. That
 * thread builds the result and sends it through finish. The reading thread and the call threads
 * share calls_, guarded by callsMutex_, and pointing_, which admits one point call at a time. When
 * input ends, the running calls are cancelled first and joined after, before serve returns.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <list>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "core/report.hpp"
#include "mcp/tools.hpp"

namespace peekaroo::mcp {

namespace {

// Sent with the answer to initialize. It names the tools point and recent_shots, so a change of
// those names in toolList has to be made here too.
constexpr std::string_view instructions =
    "Peekaroo lets the person at this computer show you part of their screen. When you need to "
    "see something on their screen that you cannot see yourself or would have to guess (which "
    "button, which error message, which part looks wrong), call point with a short question "
    "instead of guessing: their screen freezes, and they drag over what they mean. Only their "
    "drag releases a picture, and they may decline; then ask them in words, and do not ask "
    "them to point again unless they want to. One request can be on their screen at a time. "
    "When they say they just pointed at something or took a shot, call recent_shots to see it "
    "rather than asking them to paste a path.";

// One tool call on its own thread.
struct RunningCall {
    // Kept as the client sent it, since the answer must carry the same id; idKey turns it into the
    // map's key.
    Json id;
    // Cancelled from the reading thread by notified or endOfInput, or from callPoint's watcher
    // when time runs out. The reason it holds decides in finish whether an answer goes out.
    std::shared_ptr<CancelToken> token;
    // Set as the last step of finish, so reap can join the thread without waiting for its work.
    std::atomic<bool> done{false};
};

// The public methods belong to the reading thread; callPoint and finish run on a call's thread.
// Call threads keep a plain pointer to this object, so endOfInput has to join them before it goes
// away.
class Server {
public:
    Server(int out, Pointer& screen, ServerTiming timing)
        : out_(out), screen_(screen), timing_(timing) {}

    void handle(const Incoming& message);
    void reap(bool all);
    void endOfInput();

private:
    void answer(const Incoming& request);
    void notified(const Incoming& notification);
    void startCall(const Incoming& request);
    Json callPoint(const Json& arguments, const Json& progressToken, const std::string& client,
                   CancelToken& token);
    void finish(RunningCall& call, Json result);

    MessageOutput out_;
    // Borrowed: it must outlive every call, which holds in serve because the calls are joined
    // before it returns.
    Pointer& screen_;
    ServerTiming timing_;
    std::string clientName_;  // the reading thread's alone

    std::mutex callsMutex_;
    // Calls still running, by idKey of their request id. An entry is there from before its thread
    // starts until finish removes it, which is how a reused id is noticed and a cancellation finds
    // its token.
    std::map<std::string, std::shared_ptr<RunningCall>> calls_;
    // Touched by the reading thread alone, so it needs no lock. Erasing an entry destroys its
    // jthread, and that joins.
    std::list<std::pair<std::shared_ptr<RunningCall>, std::jthread>> threads_;

    // True while a point call holds the screen. It is atomic because two call threads may try to
    // take it at once.
    std::atomic<bool> pointing_{false};
};

void Server::handle(const Incoming& message) {
    switch (message.what) {
        case Incoming::Kind::invalid:
            out_.send(errorMessage(message.id, message.errorCode, message.errorMessage));
            return;
        case Incoming::Kind::response:
            // This server sends results, errors and notifications but no requests, so there is
            // nothing a response could belong to.
            return;
        case Incoming::Kind::notification:
            notified(message);
            return;
        case Incoming::Kind::request:
            answer(message);
            return;
    }
}

void Server::answer(const Incoming& request) {
    const std::string& method = request.method;
    if (method == "initialize") {
        if (auto info = request.params.find("clientInfo");
            info != request.params.end() && info->is_object()) {
            // The title is preferred as the name shown to the person; an empty or missing one
            // falls back to name. With neither, clientName_ keeps what it had.
            auto name = info->find("name");
            auto title = info->find("title");
            if (title != info->end() && title->is_string() &&
                !title->get_ref<const std::string&>().empty())
                clientName_ = title->get<std::string>();
            else if (name != info->end() && name->is_string())
                clientName_ = name->get<std::string>();
        }
        auto version = request.params.find("protocolVersion");
        if (version == request.params.end() || !version->is_string()) {
            out_.send(errorMessage(request.id, rpcError::invalidParams,
                                   "Invalid params: initialize needs a protocolVersion string"));
            return;
        }
        out_.send(resultMessage(request.id, initializeResult(request.params, PEEKAROO_VERSION)));
        return;
    }
    if (method == "ping") {
        out_.send(resultMessage(request.id, Json::object()));
        return;
    }
    if (method == "tools/list") {
        out_.send(resultMessage(request.id, toolList()));
        return;
    }
    if (method == "tools/call") {
        startCall(request);
        return;
    }
    out_.send(errorMessage(request.id, rpcError::methodNotFound, "Method not found: " + method));
}

void Server::notified(const Incoming& notification) {
    // Other notifications are dropped without a word, since a notification gets no answer, not
    // even an error.
    if (notification.method != "notifications/cancelled") return;
    auto id = notification.params.find("requestId");
    if (id == notification.params.end()) return;
    std::lock_guard lock(callsMutex_);
    auto found = calls_.find(idKey(*id));
    // An id that is unknown or already finished finds no entry, and the late cancellation does
    // nothing. The lock keeps finish from removing the entry in between.
    if (found != calls_.end()) found->second->token->cancel(CancelToken::Why::client);
}

// Checks the request, registers the call, then starts its thread. Faults in the envelope (no name,
// unknown tool, arguments of the wrong type) are answered here as protocol errors; faults inside
// the arguments are left to the tool, which reports them as a failed result the agent can read.
void Server::startCall(const Incoming& request) {
    auto name = request.params.find("name");
    if (name == request.params.end() || !name->is_string()) {
        out_.send(errorMessage(request.id, rpcError::invalidParams,
                               "Invalid params: tools/call needs the tool's name"));
        return;
    }
    if (!isTool(name->get_ref<const std::string&>())) {
        out_.send(errorMessage(request.id, rpcError::invalidParams,
                               "Unknown tool: " + name->get<std::string>()));
        return;
    }
    // Missing and null arguments both become an empty object, so the tools can look up keys
    // without testing the type first.
    Json arguments = Json::object();
    if (auto given = request.params.find("arguments"); given != request.params.end()) {
        if (!given->is_object() && !given->is_null()) {
            out_.send(errorMessage(request.id, rpcError::invalidParams,
                                   "Invalid params: arguments must be an object"));
            return;
        }
        if (given->is_object()) arguments = *given;
    }
    // Stays null unless the client gave a string or an integer; null later means that no progress
    // is sent.
    Json progressToken = nullptr;
    if (auto meta = request.params.find("_meta"); meta != request.params.end() && meta->is_object())
        if (auto t = meta->find("progressToken");
            t != meta->end() && (t->is_string() || t->is_number_integer()))
            progressToken = *t;

    auto token = CancelToken::make();
    if (!token) {
        out_.send(errorMessage(request.id, rpcError::internal, token.error().message));
        return;
    }
    auto call = std::make_shared<RunningCall>();
    call->id = request.id;
    call->token = std::move(*token);
    {
        // Registered before the thread starts. Were it the other way round, a quick call could run
        // finish before its entry existed, and the entry would then stay and block its id.
        std::lock_guard lock(callsMutex_);
        if (!calls_.emplace(idKey(request.id), call).second) {
            out_.send(errorMessage(request.id, rpcError::invalidRequest,
                                   "Invalid Request: a request with this id is still running"));
            return;
        }
    }
    std::string tool = name->get<std::string>();
    // Copied here on the reading thread, because a later initialize may change clientName_ while
    // the call runs.
    std::string client = clientName_;
    // Holds its own share of the call, so the call lives as long as its thread whatever happens to
    // the map. recent_shots is not given the token: cancelling it can only keep its answer from
    // being sent.
    auto run = [this, call, tool, arguments = std::move(arguments), progressToken, client] {
        Json result = tool == "point" ? callPoint(arguments, progressToken, client, *call->token)
                                      : recentShotsResult(arguments);
        finish(*call, std::move(result));
    };
    // std::thread reports a thread it cannot start by throwing; here that
    // becomes the request's error.
    try {
        threads_.emplace_back(call, std::jthread(std::move(run)));
    } catch (const std::system_error& failure) {
        {
            std::lock_guard lock(callsMutex_);
            // The thread never ran, so finish will not remove the entry; left in place, it would
            // make the id look busy from now on.
            calls_.erase(idKey(request.id));
        }
        out_.send(errorMessage(request.id, rpcError::internal,
                               std::string("could not start the call: ") + failure.what()));
    }
}

// Runs one point request to its end on the call's thread: checks the arguments, takes the screen,
// waits in screen_.point, and lets a second thread watch the clock. The time limit works through
// the token: the watcher cancels it, point returns cancelled, and pointResult reads the reason to
// say that time ran out.
Json Server::callPoint(const Json& arguments, const Json& progressToken, const std::string& client,
                       CancelToken& token) {
    auto request = pointArguments(arguments, client);
    if (!request) return failedResult(request.error().message);
    // One overlay at a time: a second one could only freeze the frozen
    // screen, and the agent is better told at once than kept waiting on a
    // person who is answering someone else.
    if (pointing_.exchange(true))
        return pointResult(PointOutcome{PointOutcome::Kind::busy, {}}, CancelToken::Why::none,
                           *request);
    // Declared only after the flag was won, so a call turned away as busy cannot clear another's
    // flag. It also clears it when point throws or returns an error, and not before pointResult
    // has built the result.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
    } released{pointing_};

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + request->timeout;
    // Beside the wait: progress for clients that reset their time limit on
    // it, and the request's own time limit.
    std::jthread watcher([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        auto next = start + timing_.progressEvery;
        while (!stop.stop_requested() && !token.cancelled()) {
            // Sleeps until whichever comes first. With progress every 5 s and a limit of 12 s it
            // wakes at 5, 10 and then 12, since the deadline is earlier than 15.
            auto wake = std::min(next, deadline);
            // The condition is always false, so the wait ends only by the clock or by a stop
            // request, which wakes it at once when the person is done.
            woken.wait_until(lock, stop, wake, [] { return false; });
            if (stop.stop_requested()) return;
            auto now = std::chrono::steady_clock::now();
            // Tested before progress, so when both fall on the same moment the request times out
            // and no progress is sent.
            if (now >= deadline) {
                token.cancel(CancelToken::Why::timeout);
                return;
            }
            if (now < next) continue;
            // Counted from the last due time and not from now, so small delays do not add up.
            next += timing_.progressEvery;
            if (progressToken.is_null() || token.cancelled()) continue;
            auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
            out_.send(notificationMessage("notifications/progress",
                                          {{"progressToken", progressToken},
                                           {"progress", waited},
                                           {"total", request->timeout.count()},
                                           {"message", "Waiting for the person to point (" +
                                                           std::to_string(waited) + " s)"}}));
        }
    });
    Result<PointOutcome> outcome = screen_.point(*request, token);
    watcher.request_stop();
    // Joined before the reason is read and the result built, so no progress message can follow the
    // answer and a timeout the watcher set is seen.
    watcher.join();
    return pointResult(outcome, token.reason(), *request);
}

void Server::finish(RunningCall& call, Json result) {
    {
        std::lock_guard lock(callsMutex_);
        // Removed before the answer is sent: once the client has the answer it may use the id
        // again, and must not be told it is still running.
        calls_.erase(idKey(call.id));
    }
    // A request the client cancelled is not answered. One cut short by the
    // end of input still is: a client may close its end once it has asked,
    // and a write to one that is gone fails harmlessly.
    if (call.token->reason() != CancelToken::Why::client)
        out_.send(resultMessage(call.id, std::move(result)));
    call.done.store(true, std::memory_order_release);
}

// Joins finished calls, or with all set every call, waiting for each. It is called after each
// message, so finished threads do not pile up while input keeps coming.
void Server::reap(bool all) {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (all || it->first->done.load(std::memory_order_acquire))
            it = threads_.erase(it);  // joins
        else
            ++it;
    }
}

void Server::endOfInput() {
    {
        std::lock_guard lock(callsMutex_);
        // Cancelled under the lock but joined after it is released: each call needs the same lock
        // in finish, and joining while holding it would never end.
        for (auto& [key, call] : calls_) call->token->cancel(CancelToken::Why::gone);
    }
    reap(true);
}

}  // namespace

// A listed version comes back unchanged, so \"2025-06-18\" gives \"2025-06-18\"; another string,
// or a value that is no string, gives the first entry, \"2025-11-25\". The list must therefore
// stay newest first.
std::string negotiatedVersion(const Json& requested) {
    if (requested.is_string())
        for (std::string_view version : protocolVersions)
            if (requested.get_ref<const std::string&>() == version) return std::string(version);
    return std::string(protocolVersions[0]);
}

Json initializeResult(const Json& params, std::string_view serverVersion) {
    Json requested = params.contains("protocolVersion") ? params["protocolVersion"] : Json();
    return {
        {"protocolVersion", negotiatedVersion(requested)},
        {"capabilities", {{"tools", Json::object()}}},
        {"serverInfo",
         {{"name", "peekaroo"}, {"title", "Peekaroo"}, {"version", std::string(serverVersion)}}},
        {"instructions", std::string(instructions)}};
}

int serve(int in, int out, Pointer& screen, ServerTiming timing) {
    Server state(out, screen, timing);
    LineReader reader(in);
    for (;;) {
        LineReader::Event event = reader.next();
        if (event.what == LineReader::Kind::end) break;
        // A line over the limit has no id that could be read, so the error goes out with a null
        // id, and reading goes on with the next line.
        if (event.what == LineReader::Kind::tooLong) {
            state.handle(Incoming{Incoming::Kind::invalid,
                                  nullptr,
                                  {},
                                  {},
                                  rpcError::invalidRequest,
                                  "Invalid Request: a message may be at most " +
                                      std::to_string(longestLine >> 20) + " MiB on one line"});
        } else if (event.text.find_first_not_of(" \t") != std::string::npos) {
            // Lines of only spaces and tabs are skipped and get no parse error.
            state.handle(classify(event.text));
        }
        state.reap(false);
    }
    state.endOfInput();
    return 0;
}

int runMcp(std::unique_ptr<Pointer> desktop) {
    // A client that closed its end mid-answer must end in an error value.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Pointer> screen = makePointer(std::move(desktop));
    return serve(STDIN_FILENO, STDOUT_FILENO, *screen);
}

}  // namespace peekaroo::mcp
