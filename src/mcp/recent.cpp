/*
 * Lists the shot folders in one directory, reads their files and picks the fields out of a
 * shot.md. ShotShelf::open must succeed first: it opens the directory, and the other methods look
 * names up from that descriptor, so renaming the directory later does not lead them elsewhere.
 * names gives the folders that qualify, newest first, while read and picture check the name they
 * get for themselves. summarize works on text alone, line by line, and skips lines it does not
 * know.
 */
#include "mcp/recent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/paths.hpp"
#include "store/store.hpp"

namespace peekaroo::mcp {

namespace {

// A shot.md the writer made is a few kilobytes; the text read from a large
// selection a few more.
constexpr std::size_t largestShotText = std::size_t(1) << 20;
// A desktop-sized PNG of noise.
constexpr std::size_t largestPictureFile = std::size_t(96) << 20;

// The views point into `text`, which must outlive them. A line feed at the very end adds no empty
// line: "a\nb\n" gives two lines.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Leaves `into` alone when the prefix does not match, so calls can be chained with ||.
bool take(std::string_view line, std::string_view prefix, std::string& into) {
    if (!line.starts_with(prefix)) return false;
    into = line.substr(prefix.size());
    return true;
}

// Backticks only, three or more; a fence followed by a language name does not count.
bool isFence(std::string_view line) {
    return line.size() >= 3 && line.find_first_not_of('`') == std::string_view::npos;
}

int spotNumber(std::string_view rest) {
    int n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The number must fill the whole text: "3" gives 3, while "3a", an empty text or an overflow
    // gives 0.
    if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
    return n;
}

// The part after the date and time, as a number: none is the first shot of
// that second.
long suffixOf(std::string_view name) {
    // The date and time take 17 characters, the one after them is skipped, and the number starts
    // at index 18. No suffix counts as 1, so a suffix of 2 is newer.
    if (name.size() <= 17) return 1;
    long n = 0;
    std::from_chars(name.data() + 18, name.data() + name.size(), n);
    return n;
}

Result<std::string> readAt(int dir, const std::string& name, std::size_t limit) {
    // O_NOFOLLOW refuses a link as the last part of the name. O_NONBLOCK keeps the open from
    // hanging on a named pipe before the check for a regular file can turn it away.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(systemError("open " + name));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(systemError("stat " + name));
    if (!S_ISREG(info.st_mode)) return fail(name + " is not a file");
    // Checked before the buffer is allocated, since the size decides how much memory is taken.
    if (std::size_t(info.st_size) > limit) return fail(name + " is too large");
    std::string bytes(std::size_t(info.st_size), '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(systemError("read " + name));
        // The file got shorter since fstat; the resize below then cuts the buffer to what was
        // read.
        if (n == 0) break;
        have += std::size_t(n);
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace

ShotSummary summarize(std::string_view shotText) {
    ShotSummary shot;
    std::vector<std::string_view> lines = linesOf(shotText);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Fetched anew for each line, because push_back may move the spots. It is null until the
        // first spot heading, and fields found until then belong to the whole shot.
        SpotSummary* spot = shot.spots.empty() ? nullptr : &shot.spots.back();
        if (line.starts_with("## Spot ")) {
            shot.spots.push_back({spotNumber(line.substr(8)), {}, {}, {}, {}, {}});
            continue;
        }
        if (line == "- Note, as the user typed it:" && spot) {
            std::string note;
            // Moves i past the quoted lines, so the outer loop goes on after the note.
            while (i + 1 < lines.size() && lines[i + 1].starts_with("> ")) {
                if (!note.empty()) note += '\n';
                note += lines[++i].substr(2);
            }
            spot->note = std::move(note);
            continue;
        }
        // "Text in the close-up:" or "Text in spot N:", then a fenced block.
        if (line.starts_with("Text in ") && line.ends_with(":") && i + 1 < lines.size() &&
            isFence(lines[i + 1])) {
            std::string_view fence = lines[++i];
            std::string text;
            // The block ends at a line equal to its opening fence, so one opened with four
            // backticks can hold a line of three. Its lines are used up here; otherwise text from
            // the screen that reads "- App: " would be taken for a field. A block without a
            // closing fence runs to the end of the text.
            for (bool first = true; i + 1 < lines.size() && lines[i + 1] != fence; first = false) {
                if (!first) text += '\n';
                text += lines[++i];
            }
            if (i + 1 < lines.size()) ++i;  // the closing fence
            // Cuts off the 8 characters of "Text in " and the colon: "Text in spot 2:" has 15
            // characters and leaves the 6 of "spot 2".
            std::string_view whose = line.substr(8, line.size() - 9);
            if (whose == "the close-up") {
                shot.text = std::move(text);
            } else if (whose.starts_with("spot ")) {
                // Only spots whose heading came earlier can match; text for another number is
                // dropped.
                int n = spotNumber(whose.substr(5));
                for (SpotSummary& s : shot.spots)
                    if (s.number == n) s.text = std::move(text);
            }
            continue;
        }
        if (spot) {
            if (take(line, "- App: ", spot->app) || take(line, "- Window: ", spot->window))
                continue;
            if (take(line, "- Region in full.png (pixels): ", spot->region)) continue;
        } else {
            if (take(line, "- When: ", shot.when) || take(line, "- App: ", shot.app) ||
                take(line, "- Window: ", shot.window))
                continue;
            if (take(line, "- Region in full.png (pixels): ", shot.region)) continue;
        }
    }
    return shot;
}

void sortNewestFirst(std::vector<std::string>& names) {
    // The date part is compared as text, the suffix as a number. Within one second suffix 10 thus
    // comes before 9, where text order would reverse them.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        std::string_view da = std::string_view(a).substr(0, 17);
        std::string_view db = std::string_view(b).substr(0, 17);
        if (da != db) return da > db;
        return suffixOf(a) > suffixOf(b);
    });
}

Result<ShotShelf> ShotShelf::open(const std::string& folder) {
    ShotShelf shelf;
    shelf.folder_ = folder;
    // The folder itself is the person's setting and may well be a link.
    shelf.dir_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!shelf.dir_) return std::unexpected(systemError("open " + folder));
    return shelf;
}

std::vector<std::string> ShotShelf::names() const {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so the listing works on a duplicate and dir_
    // stays open. The duplicate shares its read position with dir_, hence the rewind.
    UniqueFd listFd(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    if (!listFd) return names;
    // Read from the start whoever read it before.
    ::lseek(listFd.get(), 0, SEEK_SET);
    DIR* dir = ::fdopendir(listFd.get());
    if (!dir) return names;
    // The directory stream owns the descriptor now; keeping it here too would close it twice.
    listFd.release();
    while (dirent* entry = ::readdir(dir)) {
        if (!isShotFolderName(entry->d_name)) continue;
        struct stat info {};
        // Does not follow links, so a link to a folder is left out, just as read and picture
        // refuse to open one. An entry that vanished since readdir is passed over.
        if (::fstatat(dir_.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(info.st_mode)) continue;
        std::string shotMd = std::string(entry->d_name) + "/shot.md";
        if (::fstatat(dir_.get(), shotMd.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // readdir gives the entries in no set order.
    sortNewestFirst(names);
    return names;
}

Result<StoredShot> ShotShelf::read(const std::string& name) const {
    // Has to come before openat, where a name with slashes or ".." could lead out of the
    // directory.
    if (!isShotFolderName(name)) return fail(name + " is not a shot folder's name");
    UniqueFd shot(
        ::openat(dir_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!shot) return std::unexpected(systemError("open " + name));
    // Opened from the folder's own descriptor, so the text comes from the folder just opened even
    // if its name is given to another meanwhile.
    auto text = readAt(shot.get(), "shot.md", largestShotText);
    if (!text) return std::unexpected(text.error());
    return StoredShot{name, joinPath({folder_, name}), std::move(*text)};
}

// Opens the folder anew on each call; one deleted since names listed it gives an error.
Result<std::string> ShotShelf::picture(const std::string& name, const std::string& file) const {
    if (!isShotFolderName(name)) return fail(name + " is not a shot folder's name");
    UniqueFd shot(
        ::openat(dir_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!shot) return std::unexpected(systemError("open " + name));
    return readAt(shot.get(), file, largestPictureFile);
}

}  // namespace peekaroo::mcp
