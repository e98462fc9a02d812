#include "core/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <string>

#include "core/paths.hpp"
#include "core/unique_fd.hpp"

namespace peekaroo {

namespace {

// The lock this process holds; the kernel drops it when the process ends.
UniqueFd lockFile;

}  // namespace

bool lockSingleInstance(std::string_view name) {
    std::string path = joinPath({runtimeFolder(), name});
    // O_NOFOLLOW: a link planted in a shared /tmp must not make us create or
    // lock a file somewhere else. Failing to open only costs the exclusion.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return true;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    lockFile = std::move(fd);
    return true;
}

void releaseLock() {
    if (!lockFile) return;
    ::flock(lockFile.get(), LOCK_UN);
    lockFile.reset();
}

}  // namespace peekaroo
