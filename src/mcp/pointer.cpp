#include "mcp/pointer.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "core/files.hpp"
#include "core/paths.hpp"

namespace peekaroo::mcp {

Result<std::shared_ptr<cancelToken>> cancelToken::make() {
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) return std::unexpected(systemError("eventfd"));
    return std::make_shared<cancelToken>(std::move(event));
}

void cancelToken::cancel(why reason) {
    {
        std::lock_guard lock(mutex_);
        why expected = why::none;
        if (!reason_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel)) return;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    // Readable from now on; nobody reads it back, so it stays readable.
    (void)!::write(event_.get(), &one, sizeof one);
}

bool cancelToken::waitFor(std::chrono::milliseconds span) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, span, [this] { return cancelled(); });
}

namespace {

class unbuiltPointer final : public pointer {
public:
    Result<pointOutcome> point(const pointRequest&, const cancelToken&) override {
        return fail(
            "pointing for an agent is not built into this peekaroo yet; the person can still "
            "take a shot with the shortcut, and recent_shots shows it");
    }
};

}  // namespace

std::unique_ptr<pointer> makeUnbuiltPointer() {
    return std::make_unique<unbuiltPointer>();
}

std::unique_ptr<pointer> makePointer() {
    // The tests drive the whole server through real clients with outcomes
    // they prepared, since no client can drag on a screen.
    std::string script = envValue("PEEKAROO_MCP_TEST_POINTER");
    if (!script.empty()) return makeScriptedPointer(std::move(script));
    return makeUnbuiltPointer();
}

}  // namespace peekaroo::mcp
