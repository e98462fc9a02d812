/*
 * Reads a written shot folder back, carries the signal that ends a wait, and chooses which pointer
 * serves the requests. A CancelToken keeps one atomic reason and wakes waiters in two ways: a
 * condition variable for waitFor and an eventfd for those in poll().
 */
#include "mcp/pointer.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"

namespace peekaroo::mcp {

Result<WrittenShot> shotIn(const std::string& folder) {
    WrittenShot shot;
    shot.folder = folder;
    shot.textPath = joinPath({folder, "shot.md"});
    auto text = readWholeFile(shot.textPath);
    if (!text) return std::unexpected(text.error());
    shot.text = std::move(*text);
    std::vector<std::string> names;
    std::error_code ignored;
    // If the folder cannot be opened the loop runs zero times, and the list holds full.png alone,
    // which is named without a look at the disk.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("crop") && name.ends_with(".png")) names.push_back(name);
    }
    // crop.png before crop-1.png, crop-2.png, ... crop-10.png.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Plain text order would put crop-10.png before crop-2.png, and crop-1.png before
        // crop.png.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& name : names) shot.pictures.push_back(joinPath({folder, name}));
    shot.pictures.push_back(joinPath({folder, "full.png"}));
    return shot;
}


Result<std::shared_ptr<CancelToken>> CancelToken::make() {
    // The counter starts at zero, so the descriptor is not readable until cancel writes to it.
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) return std::unexpected(systemError("eventfd"));
    return std::make_shared<CancelToken>(std::move(event));
}

void CancelToken::cancel(Why reason) {
    {
        // The lock is needed although reason_ is atomic: without it the reason could change
        // between waitFor's check and its sleep, and the notification would be missed.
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
    // Returns at once when the token is already set, and a spurious wakeup only leads to another
    // check.
    return changed_.wait_for(lock, span, [this] { return cancelled(); });
}

std::unique_ptr<Pointer> makePointer(std::unique_ptr<Pointer> desktop) {
    // The tests drive the whole server through real clients with outcomes
    // they prepared, since no client can drag on a screen.
    std::string script = envValue("PEEKAROO_MCP_TEST_POINTER");
    if (!script.empty()) return makeScriptedPointer(std::move(script));
    return desktop;
}

}  // namespace peekaroo::mcp
