// Shot folders under the Folder setting, the text of shot.md, sweeping of old
// shots, and saveShot, the one sequence both front ends finish a shot with.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "render/render.hpp"

namespace peekaroo {

// Names a sweep may delete: 2025-03-07-142501 or 2025-03-07-142501-12.
bool isShotFolderName(std::string_view name);

struct settings;

// The folder shot folders go in: the Folder setting, or why there is none.
Result<std::string> shotsFolder(const settings& current);

// Makes the folder shot folders go in when it is missing and checks that
// it can be written to, so that a shot that could not be kept is refused
// before the user drags rather than after.
Result<void> checkShotFolder();

// A shot while its files are written: a private folder beside the shot
// folders, under a name that no sweep takes for a shot's, given the shot's
// own name only once it is whole. Unless kept it goes again with what was
// written into it, also when SIGTERM, SIGHUP or SIGINT ends the process
// meanwhile; one that a killed process left is swept once stale.
class pendingShot {
public:
    // Made in the folder the Folder setting names, and that folder with its
    // missing ancestors. `closeUps` is how many crop-N.png the shot writes.
    static Result<pendingShot> start(unsigned closeUps = 0);
    pendingShot(pendingShot&& other) noexcept;
    pendingShot& operator=(pendingShot&&) = delete;
    ~pendingShot();

    // Where the files go meanwhile.
    const std::string& path() const { return path_; }

    // Gives the folder its name from `shotTime`, with "-2", "-3" and so on
    // when that is taken, and returns its path. `lastFile` writes the last
    // file into path() knowing the path the shot will have; it is called
    // again with the next name should another shot take one first.
    Result<std::string> keep(
        wallTime shotTime, const std::function<Result<void>(const std::string& folder)>& lastFile);

private:
    pendingShot() = default;
    void forget();

    UniqueFd root_, own_;
    std::string rootPath_, name_, path_;
    int slot_ = -1;
};

// The text with its CR LF line ends turned into line feeds, as on disk.
std::string withLineFeeds(std::string_view text);

// CR LF line ends; saveShot turns them into line feeds on disk.
std::string shotText(std::string_view folder, wallTime shotTime, std::string_view appName,
                     std::string_view windowTitle, Rectangle region, int fullWidth, int fullHeight,
                     std::string_view note);

void sweep();

// The span that keeps shots for ever: only what unfinished shots left goes.
inline constexpr std::chrono::nanoseconds keptForever = std::chrono::nanoseconds::max();

// Only folders that hold nothing but a shot's files are deleted, so a folder
// of the user's own that looks like a shot's by name and age stays.
void sweepFolder(const std::string& folder, std::chrono::nanoseconds span, wallTime now);

// True when the clipboard now holds the text (or a helper took it over).
using clipboardOperation = std::function<bool(const std::string& text)>;

// True when the folder, both pictures and the clipboard hand-over were done.
// Running out of memory for the pictures throws std::bad_alloc to the
// caller, which ends the shot its own way.
bool saveShot(const Picture& picture, Rectangle selection, wallTime shotTime,
              std::string_view appName, std::string_view windowTitle, std::string_view note,
              const clipboardOperation& setClipboard);

}  // namespace peekaroo
