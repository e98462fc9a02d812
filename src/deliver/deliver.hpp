// What follows a written shot, the same for every front end: the clipboard
// text handed to the front end, the confirmation (sound and banner), the
// sweep, the reading of the text, and the typing where the user came from.
// The front end says how its clipboard and typing work, and what must
// happen between the clipboard and the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/unique_fd.hpp"
#include "ocr/ocr.hpp"
#include "store/writer.hpp"

namespace peekaroo {

struct Settings;

// What a shot puts on the clipboard: the text, and the close-up's file to
// offer as a picture beside it ("" for the text alone). A terminal asks for
// the text; a chat box in a browser or an IDE takes the picture.
struct ClipboardContent {
    std::string text;
    std::string picture;
};

struct Delivery {
    // Puts the content on the clipboard; true when the text is there (or a
    // helper took it over). None: the clipboard is left as it is.
    std::function<bool(const ClipboardContent& content)> clipboard;
    // Right after the clipboard, before anything starts a thread or a child:
    // where a Wayland run splits off the part that serves the clipboard.
    std::function<void()> afterClipboard;
    // Types the clipboard text where the user came from, last of all.
    std::function<void(const std::string& text)> type;
};

// The prefix setting and the path of shot.md.
std::string clipboardText(const WrittenShot& shot, const Settings& current);

// The text, and with clipboardImage on the close-up: crop.png, which for a
// marked-up shot shows every spot.
ClipboardContent clipboardContent(const WrittenShot& shot, const Settings& current);

// A close-up at most this large is served; a larger file at its path is
// not the one the shot wrote.
inline constexpr std::uint64_t clipboardPictureLimit = 256ull << 20;

// The close-up opened for a paste: read when a paste asks for it, never
// held while the clipboard waits.
struct ClipboardPicture {
    UniqueFd file;
    std::uint64_t size = 0;
};

// None when the file is gone, is no regular file (a link is not followed),
// or is no PNG within the limit.
std::optional<ClipboardPicture> openClipboardPicture(const std::string& path);

// The reading of the shot's text places, their pixels cut from `picture`
// (the picture the shot was written from) while it is still there. Empty
// when readText is off.
TextJob readingOf(const WrittenShot& shot, const Picture& picture, const Settings& current);

// Tells the user, on standard error and in a notification, why the shot is
// not there.
void tellNotWritten(const WriteFailure& failure);

// The clipboard, the confirmation, the sweep, the reading and the typing,
// in that order, as `to` and the settings say. Never fails: after the
// files, nothing turns a shot into a failure.
void deliverShot(const WrittenShot& shot, TextJob reading, const Settings& current,
                 const Delivery& to);

}  // namespace peekaroo
