// A marked-up shot without any front end: the numbered spots on one monitor,
// the note typed on each, and what each key and drag does to them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/picture.hpp"

namespace peekaroo::markup {

// A note being typed: UTF-8 text and a cursor that sits between characters.
class NoteEditor {
public:
    const std::string& text() const { return text_; }
    std::size_t cursor() const { return cursor_; }

    // Inserts what a key typed at the cursor; control characters (line
    // breaks included) are dropped, as is anything that is not UTF-8.
    void insert(std::string_view typed);
    void backspace();
    void left();
    void right();
    void home() { cursor_ = 0; }
    void end() { cursor_ = text_.size(); }

private:
    std::string text_;
    std::size_t cursor_ = 0;
};

// Where a character that a cursor step passes starts: a step moves over a
// whole code point and the combining marks that follow it.
std::size_t nextStop(std::string_view text, std::size_t at);
std::size_t previousStop(std::string_view text, std::size_t at);

// Drags of this size or less in either direction add no spot.
inline constexpr int largestIgnoredDrag = 3;

struct Spot {
    Rectangle rect;  // in root (or output) coordinates
    NoteEditor note;
};

enum class DragOutcome { added, tooSmall, otherMonitor };
enum class EscapeOutcome { removedEdited, removedLast, cancel };
enum class EnterOutcome { closedNote, finish, nothing };

class SpotList {
public:
    const std::vector<Spot>& spots() const { return spots_; }
    bool empty() const { return spots_.empty(); }
    // The monitor every spot lies on: the one the first spot was dragged on.
    const std::optional<Rectangle>& monitor() const { return monitor_; }
    // The spot whose note keys go to, if any (always the newest).
    std::optional<std::size_t> editing() const { return editing_; }
    NoteEditor* edited() { return editing_ ? &spots_[*editing_].note : nullptr; }

    // Whether a drag may start at `p` on the monitor `monitorOfPoint`: the
    // first anywhere, later ones only on the first one's monitor.
    bool mayStartAt(Point p) const { return !monitor_ || monitor_->contains(p.x, p.y); }
    // A finished drag from `start` to `end`, cut to `monitorOfStart` (the
    // monitor under its start). A new spot opens its note for typing.
    DragOutcome drag(Point start, Point end, Rectangle monitorOfStart);
    // The drag rectangle as it would be kept: canonical and cut to its monitor.
    static Rectangle dragged(Point start, Point end, Rectangle monitorOfStart);

    // A drag starting: the note being typed is closed as it stands.
    void closeNote() { editing_.reset(); }
    EscapeOutcome escape();
    EnterOutcome enter();

private:
    std::vector<Spot> spots_;
    std::optional<Rectangle> monitor_;
    std::optional<std::size_t> editing_;
};

// The smallest rectangle holding every spot; empty for none.
Rectangle boundingBox(const std::vector<Spot>& spots);

}  // namespace peekaroo::markup
