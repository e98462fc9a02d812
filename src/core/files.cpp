/*
 * Makes folders and reads or writes whole files by direct system calls, turning a failure into an
 * Error that names the step and the path. Reading and writing first open the path and then ask
 * fstat about the open descriptor, so the file checked is the file used even if the path changes
 * meanwhile. A UniqueFd holds the descriptor, which closes it on the early returns. writeAll
 * reports a bare errno, which writeWholeFile puts into words.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/unique_fd.hpp"

namespace peekaroo {

Result<void> makeFolders(const std::string& path) {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(systemError("mkdir " + path, ENOTDIR));
    }
    std::string parent = std::filesystem::path(path).parent_path().string();
    // With only /a present, /a/b/c recurses to /a/b and then /a, which returns at once, and the
    // folders are made on the way back. The root is its own parent, so the comparison ends the
    // recursion there.
    if (!parent.empty() && parent != path) {
        if (auto made = makeFolders(parent); !made) return made;
    }
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    // Kept because the stat below may overwrite errno.
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(systemError("mkdir " + path, err));
}

Result<std::string> readWholeFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(systemError("open " + path));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(systemError("stat " + path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(systemError("read " + path, EINVAL));
    std::string bytes;
    bytes.reserve(std::size_t(st.st_size));  // 0 for /proc files, which still read
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(systemError("read " + path));
        if (n == 0) return bytes;
        bytes.append(buffer, std::size_t(n));
    }
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // no progress: never wait for ever
        bytes.remove_prefix(std::size_t(n));
    }
    return 0;
}

Result<void> writeWholeFile(const std::string& path, std::string_view bytes, LinkAtPath links) {
    // O_TRUNC empties the file on opening, so a write that fails later leaves it cut short. With
    // O_NONBLOCK, opening a FIFO that has no reader fails instead of waiting.
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;
    if (links == LinkAtPath::refuse) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return std::unexpected(systemError("open " + path));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(systemError("stat " + path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(systemError("write " + path, EINVAL));
    if (int err = writeAll(fd.get(), bytes)) return std::unexpected(systemError("write " + path, err));
    // A full disk on NFS or a quota may only show here.
    if (::close(fd.release()) != 0) return std::unexpected(systemError("write " + path));
    return {};
}

}  // namespace peekaroo
