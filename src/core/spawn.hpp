// Starting helper programs (notify-send, sound players, wl-copy): found on
// PATH, started without a shell, never waited for by the caller, but always
// reaped so that a long-running process collects no zombies.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace peekaroo {

// Readies `attr` for a child that starts with every signal at its default
// and none blocked: the parent may ignore SIGPIPE or SIGCHLD, or block
// signals on the calling thread, and the child should inherit none of that.
// An errno value when `attr` could not be made (nothing to destroy then).
int initBareSpawnAttributes(posix_spawnattr_t& attr);

// The program's full path when an executable of that name is on PATH.
std::optional<std::string> findProgram(std::string_view name);

// Starts `path` with `args` (argv[1..]); standard input is `input` through a
// pipe when given, otherwise /dev/null, like standard output and error.
Result<pid_t> startProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::optional<std::string>& input = std::nullopt);

struct WatchedProgram {
    pid_t pid = -1;
    // Its exit code once it ends; -1 when it was killed or its end could not
    // be watched.
    std::future<int> exitCode;
};

// startProgram for a caller that needs to know how the program ended.
Result<WatchedProgram> startWatchedProgram(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::optional<std::string>& input = std::nullopt);

}  // namespace peekaroo
