#include "mcp/pointer.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "core/files.hpp"
#include "core/paths.hpp"

namespace peekaroo::mcp {

Result<std::shared_ptr<CancelToken>> CancelToken::make() {
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) return std::unexpected(systemError("eventfd"));
    return std::make_shared<CancelToken>(std::move(event));
}

void CancelToken::cancel(Why reason) {
    {
        std::lock_guard lock(mutex_);
        Why expected = Why::none;
        if (!reason_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel)) return;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    // Readable from now on; nobody reads it back, so it stays readable.
    (void)!::write(event_.get(), &one, sizeof one);
}

bool CancelToken::waitFor(std::chrono::milliseconds span) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, span, [this] { return cancelled(); });
}

namespace {

class UnbuiltPointer final : public Pointer {
public:
    Result<PointOutcome> point(const PointRequest&, const CancelToken&) override {
        return fail(
            "pointing for an agent is not built into this peekaroo yet; the person can still "
            "take a shot with the shortcut, and recent_shots shows it");
    }
};

}  // namespace

std::unique_ptr<Pointer> makeUnbuiltPointer() {
    return std::make_unique<UnbuiltPointer>();
}

std::unique_ptr<Pointer> makePointer() {
    // The tests drive the whole server through real clients with outcomes
    // they prepared, since no client can drag on a screen.
    std::string script = envValue("PEEKAROO_MCP_TEST_POINTER");
    if (!script.empty()) return makeScriptedPointer(std::move(script));
    return makeUnbuiltPointer();
}

}  // namespace peekaroo::mcp
