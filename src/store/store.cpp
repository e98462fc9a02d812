#include "store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "settings/forms.hpp"
#include "settings/settings.hpp"

namespace peekaroo {
namespace {

std::tm localTime(WallTime time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    // localtime_r alone keeps the zone it first saw; a resident process
    // should follow a change of the system's zone.
    tzset();
    localtime_r(&seconds, &local);
    return local;
}

std::string formatTime(WallTime time, const char* format) {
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

__int128 nanosecondsOf(WallTime time) {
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

// A shot's folder while it is written: a leading dot, which no shot folder's
// name has, and a marker by which a sweep knows the folder for Peekaroo's.
constexpr std::string_view pendingMarker = ".peekaroo-shot-";
constexpr std::string_view pendingTemplate = ".peekaroo-shot-XXXXXX";

// Older than any shot takes to write: where the file system keeps no locks,
// this age alone tells that no running shot owns the folder.
constexpr std::chrono::nanoseconds stalePending = std::chrono::minutes(10);

// Six letters or digits after the marker, as mkdtemp would pick them.
std::string pendingName() {
    static constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[pendingTemplate.size() - pendingMarker.size()];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        // Before the kernel's pool is ready: names that differ are all the
        // search needs, as it steps past one that is taken.
        static std::atomic<std::uint64_t> calls{0};
        std::uint64_t seed =
            std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (std::uint64_t(::getpid()) << 24) ^ (calls.fetch_add(1) << 48);
        for (unsigned char& byte : bytes) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            byte = std::uint8_t(seed >> 56);
        }
    }
    std::string name(pendingMarker);
    for (unsigned char byte : bytes) name += letters[byte % letters.size()];
    return name;
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isPendingName(std::string_view name) {
    if (name.size() != pendingTemplate.size() || !name.starts_with(pendingMarker)) return false;
    return std::ranges::all_of(name.substr(pendingMarker.size()), [](char c) {
        return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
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

// The shots being written, for a signal that ends the process to take with
// it. The handler reads them, so they are plain memory published through
// lock-free atomics; a shot that finds no free entry is left to the sweep.
struct PendingEntry {
    std::atomic<bool> taken{false};
    std::atomic<bool> ready{false};
    int root = -1;
    unsigned closeUps = 0;
    char name[pendingTemplate.size() + 1] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free);
PendingEntry pendingEntries[8];

int claimPendingEntry(int root, const std::string& name, unsigned closeUps) {
    for (std::size_t i = 0; i < std::size(pendingEntries); ++i) {
        PendingEntry& entry = pendingEntries[i];
        if (entry.taken.exchange(true, std::memory_order_acquire)) continue;
        entry.root = root;
        entry.closeUps = closeUps;
        std::memcpy(entry.name, name.c_str(), std::min(name.size() + 1, sizeof entry.name));
        entry.ready.store(true, std::memory_order_release);
        return int(i);
    }
    return -1;
}

void releasePendingEntry(int slot) {
    if (slot < 0) return;
    pendingEntries[slot].ready.store(false, std::memory_order_release);
    pendingEntries[slot].taken.store(false, std::memory_order_release);
}

// Only calls that are safe in a signal handler: the folder's files by their
// known names, then the folder. Paths are relative to the shots' folder, so
// a folder already given its shot's name is out of reach.
void removeFromHandler(const PendingEntry& entry) {
    char path[sizeof entry.name + 32];
    const std::size_t folderLength = std::strlen(entry.name);
    std::memcpy(path, entry.name, folderLength);
    path[folderLength] = '/';
    auto removeFile = [&](std::string_view file) {
        std::memcpy(path + folderLength + 1, file.data(), file.size());
        path[folderLength + 1 + file.size()] = '\0';
        ::unlinkat(entry.root, path, 0);
    };
    removeFile("full.png");
    removeFile("crop.png");
    removeFile("shot.md");
    for (unsigned i = 1; i <= entry.closeUps; ++i) {
        char file[24] = "crop-";
        char* end = std::to_chars(file + 5, file + sizeof file - 5, i).ptr;
        std::memcpy(end, ".png", 4);
        removeFile(std::string_view(file, std::size_t(end + 4 - file)));
    }
    ::unlinkat(entry.root, entry.name, AT_REMOVEDIR);
}

extern "C" void endPendingShots(int signal) {
    const int saved = errno;
    for (const PendingEntry& entry : pendingEntries)
        if (entry.ready.load(std::memory_order_acquire)) removeFromHandler(entry);
    // Then the signal's own ending, as if no handler had been there.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    ::raise(signal);
    errno = saved;
}

constexpr int endingSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Installed at the first shot and kept: with no shot under way the handler
// ends the process as the signal would have. An ignored signal (nohup) and
// another's handler are left as they are.
void cleanUpOnEndingSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction handler {};
        handler.sa_handler = endPendingShots;
        sigemptyset(&handler.sa_mask);
        for (int signal : endingSignals) sigaddset(&handler.sa_mask, signal);
        handler.sa_flags = SA_RESTART;
        for (int signal : endingSignals) {
            struct sigaction old {};
            if (::sigaction(signal, nullptr, &old) != 0) continue;
            if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
            ::sigaction(signal, &handler, nullptr);
        }
    });
}

}  // namespace

bool isShotFolderName(std::string_view name) {
    return std::regex_match(name.begin(), name.end(), shotFolderPattern());
}

Result<std::string> shotsFolder(const Settings& current) {
    if (!current.folder.empty()) return current.folder;
    // Only a home folder that cannot be found leaves the setting empty.
    auto home = homeFolder();
    if (!home) return std::unexpected(home.error());
    return fail("the folder setting names no folder");
}

Result<void> checkShotFolder(const Settings& current) {
    const std::string_view failure = "could not make the shot folder";
    auto root = shotsFolder(current);
    if (!root) return std::unexpected(withCause(failure, root.error()));
    if (auto made = makeFolders(*root); !made)
        return std::unexpected(withCause(failure, made.error()));
    if (::faccessat(AT_FDCWD, root->c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(withCause(failure, systemError(*root)));
    return {};
}

std::array<std::string, 2> shotTextParts(std::string_view folder, WallTime shotTime, std::string_view appName,
                     std::string_view windowTitle, Rectangle region, int fullWidth, int fullHeight,
                     std::string_view note) {
    std::array<std::string, 2> parts;
    std::string* text = &parts[0];
    auto line = [&text](std::string_view a, std::string_view b = {}) {
        *text += a;
        *text += b;
        *text += "\r\n";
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
    // The text read from the selection goes here, between the two parts.
    text = &parts[1];
    if (!note.empty()) {
        line("");
        line(note);
    }
    return parts;
}

std::string shotText(std::string_view folder, WallTime shotTime, std::string_view appName,
                     std::string_view windowTitle, Rectangle region, int fullWidth, int fullHeight,
                     std::string_view note) {
    auto parts = shotTextParts(folder, shotTime, appName, windowTitle, region, fullWidth,
                               fullHeight, note);
    return parts[0] + parts[1];
}

void sweep(const Settings& current) {
    auto age = parseKeepFor(current.keepFor);
    if (!age || current.folder.empty()) return;
    sweepFolder(current.folder, age->forever ? keptForever : age->span,
                std::chrono::system_clock::now());
}

void sweepFolder(const std::string& folder, std::chrono::nanoseconds span, WallTime now) {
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
            if (isShotFolderName(entry->d_name) || isPendingName(entry->d_name))
                names.emplace_back(entry->d_name);
        }
    }

    __int128 nowNs = nanosecondsOf(now);
    for (const auto& name : names) {
        // Links are never followed: a link to an old folder is left alone.
        struct stat st;
        if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) continue;
        const __int128 age = nowNs - nanosecondsOf(st.st_mtim);
        const bool pending = isPendingName(name);
        if (pending ? age <= stalePending.count() : span == keptForever || age <= span.count())
            continue;
        UniqueFd shot(
            ::openat(dirFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!shot) continue;
        // A shot still being written holds its lock, however long it takes.
        if (pending && ::flock(shot.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            continue;
        removeShotFolder(dirFd.get(), name.c_str(), shot.get());
    }
}

Result<PendingShot> PendingShot::start(const Settings& current, unsigned closeUps) {
    auto root = shotsFolder(current);
    if (!root) return std::unexpected(root.error());
    // A NUL would cut every path short at a place that is not the folder.
    if (root->find('\0') != std::string::npos)
        return fail("the shot folder's path holds a NUL character");
    if (auto made = makeFolders(*root); !made) return std::unexpected(made.error());

    PendingShot shot;
    shot.rootPath_ = *root;
    shot.root_ = UniqueFd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!shot.root_) return std::unexpected(systemError("open " + *root));
    cleanUpOnEndingSignals();
    // The signal handler learns the name before the folder exists, so that
    // no moment is left in which it would miss the folder.
    for (int tries = 1;; ++tries) {
        shot.name_ = pendingName();
        releasePendingEntry(shot.slot_);
        shot.slot_ = claimPendingEntry(shot.root_.get(), shot.name_, closeUps);
        if (::mkdirat(shot.root_.get(), shot.name_.c_str(), 0700) == 0) break;
        const int err = errno;
        releasePendingEntry(std::exchange(shot.slot_, -1));
        shot.name_.clear();
        if (err != EEXIST || tries == 100)
            return std::unexpected(
                systemError("mkdir " + joinPath({*root, std::string(pendingTemplate)}), err));
    }
    shot.path_ = joinPath({*root, shot.name_});
    shot.own_ = UniqueFd(::openat(shot.root_.get(), shot.name_.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!shot.own_) return std::unexpected(systemError("open " + shot.path_));
    // Where the file system keeps no locks, the folder's age alone tells a
    // sweep that it is stale.
    (void)::flock(shot.own_.get(), LOCK_EX | LOCK_NB);
    return shot;
}

PendingShot::PendingShot(PendingShot&& other) noexcept
    : root_(std::move(other.root_)),
      own_(std::move(other.own_)),
      rootPath_(std::move(other.rootPath_)),
      name_(std::exchange(other.name_, {})),
      path_(std::move(other.path_)),
      slot_(std::exchange(other.slot_, -1)) {}

PendingShot::~PendingShot() {
    if (!name_.empty() && root_) {
        if (own_)
            removeShotFolder(root_.get(), name_.c_str(), own_.get());
        else
            ::unlinkat(root_.get(), name_.c_str(), AT_REMOVEDIR);
    }
    forget();
}

void PendingShot::forget() {
    releasePendingEntry(slot_);
    slot_ = -1;
    name_.clear();
    own_.reset();
}

Result<std::string> PendingShot::keep(
    WallTime shotTime, const std::function<Result<void>(const std::string& folder)>& lastFile) {
    const std::string base = formatTime(shotTime, "%Y-%m-%d-%H%M%S");
    std::string candidate = base;
    for (unsigned counter = 2;; ++counter) {
        std::string folder = joinPath({rootPath_, candidate});
        struct stat st;
        if (::fstatat(root_.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            if (err != ENOENT) return std::unexpected(systemError("lstat " + folder, err));
            if (auto written = lastFile(folder); !written) return std::unexpected(written.error());
            int moved = ::renameat2(root_.get(), name_.c_str(), root_.get(), candidate.c_str(),
                                    RENAME_NOREPLACE);
            if (moved != 0 && (errno == EINVAL || errno == ENOSYS))
                // A file system without the flag (NFS): the look above stands
                // in for it, and all it can miss is an empty folder made in
                // between, which the move then takes the place of.
                moved = ::renameat(root_.get(), name_.c_str(), root_.get(), candidate.c_str());
            if (moved == 0) {
                forget();
                return folder;
            }
            err = errno;
            // Another process took the name between the look and the move:
            // taking its place would lose its shot, so search on.
            if (err != EEXIST && err != ENOTEMPTY && err != ENOTDIR)
                return std::unexpected(systemError("rename " + path_ + " to " + folder, err));
        }
        if (counter > lastSuffix) {
            std::string first = joinPath({rootPath_, base});
            return fail("every name from " + first + " to " + first + "-" +
                        std::to_string(lastSuffix) + " is taken");
        }
        candidate = base + "-" + std::to_string(counter);
    }
}

}  // namespace peekaroo
