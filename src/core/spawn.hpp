// Starting helper programs (notify-send, sound players, wl-copy): found on
// PATH, started without a shell, never waited for by the caller, but always
// reaped so that a long-running process collects no zombies.
#pragma once

#include <sys/types.h>

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace peekaroo {

// The program's full path when an executable of that name is on PATH.
std::optional<std::string> findProgram(std::string_view name);

// Starts `path` with `args` (argv[1..]); standard input is `input` through a
// pipe when given, otherwise /dev/null, like standard output and error.
Result<pid_t> startProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::optional<std::string>& input = std::nullopt);

struct watchedProgram {
    pid_t pid = -1;
    // Its exit code once it ends; -1 when it was killed or its end could not
    // be watched.
    std::future<int> exitCode;
};

// startProgram for a caller that needs to know how the program ended.
Result<watchedProgram> startWatchedProgram(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::optional<std::string>& input = std::nullopt);

}  // namespace peekaroo
