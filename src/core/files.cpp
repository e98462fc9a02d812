#include "core/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace peekaroo {

Result<void> makeFolders(const std::string& path) {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(systemError("mkdir " + path, ENOTDIR));
    }
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && parent != path) {
        if (auto made = makeFolders(parent); !made) return made;
    }
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(systemError("mkdir " + path, err));
}

}  // namespace peekaroo
