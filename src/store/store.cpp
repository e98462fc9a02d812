#include "store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "settings/forms.hpp"
#include "settings/settings.hpp"

namespace peekaroo {
namespace {

std::tm localTime(wallTime time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    // localtime_r alone keeps the zone it first saw; a resident process
    // should follow a change of the system's zone.
    tzset();
    localtime_r(&seconds, &local);
    return local;
}

std::string formatTime(wallTime time, const char* format) {
    std::tm local = localTime(time);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

// Nanoseconds since the epoch, wide enough for any time stamp a file system
// can report.
__int128 nanosecondsOf(const timespec& time) {
    return __int128(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

__int128 nanosecondsOf(wallTime time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Shots of one second share a name with a counter; this many are more than
// anyone takes, so a longer search means something is wrong with the folder.
constexpr unsigned lastSuffix = 9999;

// Compiled on first use, so a run that never sweeps (--help) never pays
// for it.
const std::regex& shotFolderPattern() {
    // [0-9] rather than \d: only ASCII digits, whatever the locale says.
    static const std::regex pattern("^[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}(-[0-9]+)?$",
                                    std::regex::ECMAScript | std::regex::optimize);
    return pattern;
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// What a shot writes: the pictures, the close-ups of a marked-up shot, the
// text, and the fresh text the reader puts in the old one's place.
bool isShotFileName(std::string_view name) {
    if (name == "full.png" || name == "crop.png" || name == "shot.md" || name == "shot.md.new")
        return true;
    constexpr std::string_view head = "crop-", tail = ".png";
    if (!name.starts_with(head) || !name.ends_with(tail)) return false;
    std::string_view number = name.substr(head.size(), name.size() - head.size() - tail.size());
    return !number.empty() && number[0] != '0' && std::ranges::all_of(number, isAsciiDigit);
}

// Removes the folder `name` of `rootFd`, opened as `folderFd`, when it holds
// nothing but a shot's files, and otherwise leaves it whole. The files go by
// name inside the folder as opened, so no link is followed, and the folder
// last, so a file that appears meanwhile keeps it.
void removeShotFolder(int rootFd, const char* name, int folderFd) {
    std::vector<std::string> files;
    {
        UniqueFd listFd(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
        if (!listFd) return;
        CHandle<DIR, ::closedir> dir(::fdopendir(listFd.get()));
        if (!dir) return;
        listFd.release();  // the DIR owns it now
        while (dirent* entry = ::readdir(dir.get())) {
            std::string_view file = entry->d_name;
            if (file == "." || file == "..") continue;
            if (!isShotFileName(file)) return;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(st.st_mode))
                    return;
            } else if (entry->d_type != DT_REG) {
                return;
            }
            files.emplace_back(file);
        }
    }
    for (const auto& file : files) ::unlinkat(folderFd, file.c_str(), 0);
    ::unlinkat(rootFd, name, AT_REMOVEDIR);
}

}  // namespace

bool isShotFolderName(std::string_view name) {
    return std::regex_match(name.begin(), name.end(), shotFolderPattern());
}

Result<std::string> shotsFolder(const settings& current) {
    if (!current.Folder.empty()) return current.Folder;
    // Only a home folder that cannot be found leaves the setting empty.
    auto home = homeFolder();
    if (!home) return std::unexpected(home.error());
    return fail("the folder setting names no folder");
}

Result<void> checkShotFolder() {
    const std::string_view failure = "could not make the shot folder";
    auto root = shotsFolder(loadSettings());
    if (!root) return std::unexpected(withCause(failure, root.error()));
    if (auto made = makeFolders(*root); !made)
        return std::unexpected(withCause(failure, made.error()));
    if (::faccessat(AT_FDCWD, root->c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(withCause(failure, systemError(*root)));
    return {};
}

Result<std::string> newFolder(wallTime shotTime) {
    auto root = shotsFolder(loadSettings());
    if (!root) return std::unexpected(root.error());
    std::string base = joinPath({*root, formatTime(shotTime, "%Y-%m-%d-%H%M%S")});
    // A NUL would cut every candidate short at the same existing path, and
    // the search below would never end.
    if (base.find('\0') != std::string::npos)
        return fail("the shot folder's path holds a NUL character");
    std::string candidate = base;
    bool parentReady = false;
    for (unsigned counter = 2;; ++counter) {
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0) {
            int err = errno;
            if (err != ENOENT) return std::unexpected(systemError("lstat " + candidate, err));
            if (!parentReady) {
                std::string parent = std::filesystem::path(candidate).parent_path().string();
                if (!parent.empty()) {
                    if (auto made = makeFolders(parent); !made)
                        return std::unexpected(made.error());
                }
                parentReady = true;
            }
            if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
            err = errno;
            // Another process took the name between the look and the mkdir:
            // sharing its folder would overwrite its shot, so search on.
            if (err != EEXIST) return std::unexpected(systemError("mkdir " + candidate, err));
        }
        if (counter > lastSuffix)
            return fail("every name from " + base + " to " + base + "-" +
                        std::to_string(lastSuffix) + " is taken");
        candidate = base + "-" + std::to_string(counter);
    }
}

std::string shotText(std::string_view folder, wallTime shotTime, std::string_view appName,
                     std::string_view windowTitle, Rectangle region, int fullWidth, int fullHeight,
                     std::string_view note) {
    std::string text;
    auto line = [&text](std::string_view a, std::string_view b = {}) {
        text += a;
        text += b;
        text += "\r\n";
    };
    line("# Peekaroo");
    line(
        "The user pointed at part of their screen and pasted this path so you can see what "
        "they mean.");
    line(
        "Open crop.png first (sharp close-up, the pointed-at part is outlined), then full.png "
        "(whole screen, the pointed-at part is outlined and the rest is dimmed).");
    line("");
    line("- Close-up: ", joinPath({folder, "crop.png"}));
    line("- Whole screen: ", joinPath({folder, "full.png"}));
    line("- When: ", formatTime(shotTime, "%Y-%m-%d %H:%M:%S"));
    if (!appName.empty()) line("- App: ", appName);
    if (!windowTitle.empty()) line("- Window: ", windowTitle);
    char regionLine[160];
    int n =
        std::snprintf(regionLine, sizeof regionLine,
                      "- Region in full.png (pixels): x %d, y %d, w %d, h %d of %dx%d", region.x0,
                      region.y0, region.width(), region.height(), fullWidth, fullHeight);
    line(std::string_view(regionLine, std::size_t(n)));
    if (!note.empty()) {
        line("");
        line(note);
    }
    return text;
}

void sweep() {
    settings current = loadSettings();
    auto age = parseKeepFor(current.KeepFor);
    if (!age || age->forever || current.Folder.empty()) return;
    sweepFolder(current.Folder, age->span, std::chrono::system_clock::now());
}

void sweepFolder(const std::string& folder, std::chrono::nanoseconds span, wallTime now) {
    UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return;

    // Names first, deletions after, so the listing is not read while it
    // changes under it.
    std::vector<std::string> names;
    {
        UniqueFd listFd(::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0));
        if (!listFd) return;
        CHandle<DIR, ::closedir> dir(::fdopendir(listFd.get()));
        if (!dir) return;
        listFd.release();  // the DIR owns it now
        while (dirent* entry = ::readdir(dir.get())) {
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            if (isShotFolderName(entry->d_name))
                names.emplace_back(entry->d_name);
        }
    }

    __int128 nowNs = nanosecondsOf(now);
    for (const auto& name : names) {
        // Links are never followed: a link to an old folder is left alone.
        struct stat st;
        if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) continue;
        if (nowNs - nanosecondsOf(st.st_mtim) <= span.count()) continue;
        UniqueFd shot(
            ::openat(dirFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (shot) removeShotFolder(dirFd.get(), name.c_str(), shot.get());
    }
}

}  // namespace peekaroo
