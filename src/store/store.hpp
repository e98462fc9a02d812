// Shot folders under the folder setting, while they are written and once
// they are whole, the text of shot.md, and the sweeping of old shots.
#pragma once

#include <array>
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

struct Settings;

// The folder shot folders go in: the folder setting, or why there is none.
Result<std::string> shotsFolder(const Settings& current);

// Makes the folder shot folders go in when it is missing and checks that
// it can be written to, so that a shot that could not be kept is refused
// before the user drags rather than after.
Result<void> checkShotFolder(const Settings& current);

// A shot while its files are written: a private folder beside the shot
// folders, under a name that no sweep takes for a shot's, given the shot's
// own name only once it is whole. Unless kept it goes again with what was
// written into it, also when SIGTERM, SIGHUP or SIGINT ends the process
// meanwhile; one that a killed process left is swept once stale.
class PendingShot {
public:
    // Made in the folder the folder setting names, and that folder with its
    // missing ancestors. `closeUps` is how many crop-N.png the shot writes.
    static Result<PendingShot> start(const Settings& current, unsigned closeUps = 0);
    PendingShot(PendingShot&& other) noexcept;
    PendingShot& operator=(PendingShot&&) = delete;
    ~PendingShot();

    // Where the files go meanwhile.
    const std::string& path() const { return path_; }

    // Gives the folder its name from `shotTime`, with "-2", "-3" and so on
    // when that is taken, and returns its path. `lastFile` writes the last
    // file into path() knowing the path the shot will have; it is called
    // again with the next name should another shot take one first.
    Result<std::string> keep(
        WallTime shotTime, const std::function<Result<void>(const std::string& folder)>& lastFile);

private:
    PendingShot() = default;
    void forget();

    UniqueFd root_, own_;
    std::string rootPath_, name_, path_;
    int slot_ = -1;
};

// CR LF line ends, turned into line feeds on disk. The text read from the
// selection goes between the two parts: after the region line, before the
// note.
std::array<std::string, 2> shotTextParts(std::string_view folder, WallTime shotTime,
                                         std::string_view appName, std::string_view windowTitle,
                                         Rectangle region, int fullWidth, int fullHeight,
                                         std::string_view note);
// Both parts in one.
std::string shotText(std::string_view folder, WallTime shotTime, std::string_view appName,
                     std::string_view windowTitle, Rectangle region, int fullWidth, int fullHeight,
                     std::string_view note);

// Sweeps the folder setting's folder by the keepFor setting.
void sweep(const Settings& current);

// The span that keeps shots for ever: only what unfinished shots left goes.
inline constexpr std::chrono::nanoseconds keptForever = std::chrono::nanoseconds::max();

// Only folders that hold nothing but a shot's files are deleted, so a folder
// of the user's own that looks like a shot's by name and age stays.
void sweepFolder(const std::string& folder, std::chrono::nanoseconds span, WallTime now);

}  // namespace peekaroo
