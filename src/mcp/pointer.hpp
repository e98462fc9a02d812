// What the server asks of the screen: that the person point at something
// for an agent's question. The front ends answer it; the server only waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace peekaroo::mcp {

// Set once, from any thread, by whoever ends the wait: the client's
// notifications/cancelled, the request's time limit, or standard input
// closing (the client is gone). A front end that waits in poll() watches
// fd(), which turns readable when the token is set.
class CancelToken {
public:
    enum class Why { none, client, timeout, gone };

    static Result<std::shared_ptr<CancelToken>> make();

    // The first reason wins; later calls change nothing.
    void cancel(Why reason);
    bool cancelled() const { return reason_.load(std::memory_order_acquire) != Why::none; }
    Why reason() const { return reason_.load(std::memory_order_acquire); }
    int fd() const { return event_.get(); }
    // True when the token was set before `span` ran out.
    bool waitFor(std::chrono::milliseconds span) const;

    explicit CancelToken(UniqueFd event) : event_(std::move(event)) {}

private:
    UniqueFd event_;
    std::atomic<Why> reason_{Why::none};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

struct PointRequest {
    std::string question;    // shown on the hint line, one or two lines
    std::string clientName;  // the agent, from initialize's clientInfo
    bool markup = false;     // several spots with a note on each
    std::chrono::seconds timeout{0};
};

// A shot folder as written, the reading of its text included.
struct WrittenShot {
    std::string folder;
    std::string textPath;  // shot.md
    std::string text;      // shot.md's text
    // The close-up(s) first, full.png last.
    std::vector<std::string> pictures;
};

struct PointOutcome {
    enum class Kind {
        shot,       // the person dragged; `shot` holds what was written
        declined,   // Escape or the right button
        cancelled,  // the token was set: the overlay is gone, nothing written
        timedOut,   // the front end's own time limit ran out, nothing written
        busy,       // another request (of any process) is on screen
    };
    Kind what = Kind::declined;
    WrittenShot shot;
};

// The shot written in `folder`: shot.md's text and the pictures, the
// close-ups first.
Result<WrittenShot> shotIn(const std::string& folder);

class Pointer {
public:
    virtual ~Pointer() = default;
    // Blocks the calling thread until the person dragged or declined, or the
    // token was set. Never takes the screen without the overlay and a drag.
    virtual Result<PointOutcome> point(const PointRequest& request, const CancelToken& cancel) = 0;
};

// `desktop`, unless the tests put a scripted pointer in its place.
std::unique_ptr<Pointer> makePointer(std::unique_ptr<Pointer> desktop);

// Plays outcomes from a file, one request each; see scripted_pointer.cpp.
std::unique_ptr<Pointer> makeScriptedPointer(std::string script);

}  // namespace peekaroo::mcp
