// The shots the person took on their own, read back from their folders:
// what shot.md says of each, newest first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace peekaroo::mcp {

struct SpotSummary {
    int number = 0;
    std::string region, app, window;
    std::string note;  // as typed; empty for none
    std::string text;  // read from the spot
};

// What a shot.md tells, picked from the lines the shot writer puts there.
struct ShotSummary {
    std::string when, app, window, region;
    std::string text;  // read from the close-up
    std::vector<SpotSummary> spots;
};

ShotSummary summarize(std::string_view shotText);

// Shot folders' names, newest first: 2025-03-07-142501-2 after -142501 and
// before -142502.
void sortNewestFirst(std::vector<std::string>& names);

struct StoredShot {
    std::string name;    // the folder's name
    std::string folder;  // its path
    std::string text;    // shot.md
};

// The folder's shots, newest first: only folders named as shot folders that
// hold a shot.md, none reached through a link.
class ShotShelf {
public:
    static Result<ShotShelf> open(const std::string& folder);
    std::vector<std::string> names() const;
    Result<StoredShot> read(const std::string& name) const;
    // A picture of that shot (crop.png, crop-2.png, full.png), read without
    // following a link.
    Result<std::string> picture(const std::string& name, const std::string& file) const;

private:
    std::string folder_;
    UniqueFd dir_;
};

}  // namespace peekaroo::mcp
