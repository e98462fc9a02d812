/*
 * Finds the user's folders from the environment and joins paths purely as text, without asking the
 * file system. envValue gives "" for an unset variable as well as an empty one, so the folder
 * functions need a single test before falling back. runtimeFolder falls back through tempFolder,
 * and homeFolder through the password database.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace peekaroo {

std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    if (joined.empty()) return joined;
    // {"/a/", "../b"} is joined to "/a//../b" and becomes "/b", even where /a is a symbolic link
    // to somewhere else.
    std::string clean = std::filesystem::path(joined).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean.empty() ? std::string(".") : clean;
}

Result<std::string> homeFolder() {
    std::string home = envValue("HOME");
    if (!home.empty()) return home;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? std::size_t(hint) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int err;
    // ERANGE means the entry did not fit: the buffer doubles, from 1024 to 2048 and so on, until
    // it has reached 1 MiB.
    while ((err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (std::size_t(1) << 20))
        buffer.resize(buffer.size() * 2);
    // A user without an entry gives err 0 with `found` null, so both are tested.
    if (err == 0 && found && found->pw_dir && found->pw_dir[0] != '\0')
        return std::string(found->pw_dir);
    return fail("there is no home folder: HOME is not set and the password database names none "
                "for this user");
}

std::string tempFolder() {
    std::string dir = envValue("TMPDIR");
    return dir.empty() ? std::string("/tmp") : dir;
}

std::string runtimeFolder() {
    std::string dir = envValue("XDG_RUNTIME_DIR");
    return dir.empty() ? tempFolder() : dir;
}

}  // namespace peekaroo
