// The one writer of shot folders, for single and marked-up shots alike: it
// makes and encodes the pictures, writes shot.md for the name the folder
// takes, and gives the folder that name only once all of it is there. It
// tells nobody anything: what it wrote, or why it could not, goes back to
// the caller, which delivers the shot (deliver/deliver.hpp).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/picture.hpp"

namespace peekaroo {

struct Settings;

inline constexpr std::string_view closeUpTextHeading = "Text in the close-up:";

// A part of the shot's picture whose text the reading adds to shot.md, and
// the line its text comes under.
struct TextPlace {
    Rectangle area;
    std::string heading;
};

// One picture of the folder, made only when the writer gets to it.
struct ShotPicture {
    std::string name;  // full.png, crop.png, crop-N.png
    std::function<Picture()> make;
};

struct ShotContent {
    WallTime time;
    std::vector<ShotPicture> pictures;
    // The first picture is made and encoded on a thread of its own while
    // this one does the rest: encoding is most of a shot's time. Only where
    // the pictures share nothing that is not safe from two threads.
    bool firstBeside = false;
    // How many of the pictures are crop-N.png.
    unsigned closeUps = 0;
    // shot.md with CR LF line ends, for the folder the shot is about to
    // have, in parts: one more than places, each place's text to go
    // between two of them. Asked once every picture is written.
    std::function<std::vector<std::string>(const std::string& folder)> text;
    std::vector<TextPlace> places;
};

struct WrittenShot {
    std::string folder;
    std::string textPath;               // its shot.md
    std::vector<std::string> pictures;  // their paths, in the content's order
    std::vector<std::string> parts;     // shot.md as written, in the content's parts
    std::vector<TextPlace> places;
};

// Why a shot is not there: what the notification says, and the line for
// standard error with the cause.
struct WriteFailure {
    std::string notice;
    Error why;
};

// Writes the shot into a folder of the folder setting, or leaves nothing.
std::expected<WrittenShot, WriteFailure> writeShot(const ShotContent& content,
                                                   const Settings& current);

// The text with its CR LF line ends turned into line feeds, as on disk.
std::string withLineFeeds(std::string_view text);

// The content of a single shot: the whole picture dimmed round the
// selection, the close-up, and shot.md naming the window under it; its
// text is read from the selected pixels.
ShotContent singleShot(const Picture& picture, Rectangle selection, WallTime shotTime,
                       std::string_view appName, std::string_view windowTitle,
                       std::string_view note);

}  // namespace peekaroo
