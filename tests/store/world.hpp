// A private world for the store tests: HOME and the configuration folder in a
// temporary folder with a settings file the test writes, TMPDIR of its own,
// and logging stand-ins alone on PATH.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support.hpp"

namespace store_testing {

using Calls = std::vector<std::vector<std::string>>;

struct World {
    testing_support::TempDir home;
    testing_support::TempDir tmp;
    testing_support::StandIns standIns{};
    std::optional<testing_support::ScopedEnv> env;

    // `programs` are the stand-ins installed; TZ is UTC so local times are fixed.
    explicit World(const std::vector<std::string>& programs = {});
    ~World();

    // Writes settings.json with "folder" (shots() unless given) and `fields`,
    // JSON members such as "\"banner\": false".
    void settings(const std::vector<std::string>& fields, const std::string& folder = {}) const;
    std::string shots() const { return home / "shots"; }
    std::string soundPath() const { return tmp / "peekaroo-tink.wav"; }

    // The calls logged, after a pause long enough for unwanted ones to show.
    Calls settledCalls(std::size_t expected) const;
};

// A file system mounted for one test (a small tmpfs, a read-only bind of a
// folder), in a mount namespace of this process's own, so that it goes with
// the process however the test ends. Needs root.
class ScratchMount {
public:
    // mount(2) with these arguments; a read-only bind is mounted, then made
    // read-only by a remount.
    ScratchMount(const std::string& source, const std::string& where, const char* type,
                 unsigned long flags, const std::string& data = {});
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string where_;
    bool mounted_ = false;
};

// 2025-03-07 14:25:01 (UTC, the tests' local time), plus `extra`.
peekaroo::WallTime shotTime(std::chrono::nanoseconds extra = {});

// Sets a path's modification time without following a link there.
void setModified(const std::string& path, peekaroo::WallTime time);

}  // namespace store_testing
