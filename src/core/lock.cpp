#include "core/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/paths.hpp"
#include "core/unique_fd.hpp"

namespace peekaroo {

namespace {

// The lock this process holds; the kernel drops it when the process ends.
UniqueFd lockFile;

// The user's runtime folder is theirs alone; TMPDIR or /tmp may be shared
// by every user of the machine, where a name without the user id would let
// one user's running Peekaroo keep everyone else's from starting.
std::string lockPath(std::string_view name) {
    std::string runtime = envValue("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return joinPath({runtime, name});
    // The user id goes before the extension: peekaroo-1000.lock.
    const std::size_t dot = std::min(name.rfind('.'), name.size());
    const std::string id = std::to_string(::geteuid());
    std::string ownName;
    ownName.reserve(name.size() + id.size() + 1);
    ownName.append(name.data(), dot).append(1, '-').append(id);
    ownName.append(name.data() + dot, name.size() - dot);
    return joinPath({tempFolder(), ownName});
}

}  // namespace

bool lockSingleInstance(std::string_view name) {
    std::string path = lockPath(name);
    // O_NOFOLLOW: a link planted in a shared /tmp must not make us create or
    // lock a file somewhere else. Failing to open only costs the exclusion.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return true;
    // A file another user left under our name (a shared folder lets them)
    // is theirs to hold: locking it would let them keep us out.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return true;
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
