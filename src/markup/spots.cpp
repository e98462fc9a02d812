/*
 * Keeps the spots of one shot and edits the note typed on the newest of them. A NoteEditor holds
 * only valid UTF-8, because insert() lets nothing else in, and its cursor is a byte offset that
 * stays on code point boundaries. SpotList keeps its fields in step: monitor_ is set exactly while
 * there are spots, and editing_, when set, is the index of the last one. A drag opens a note, and
 * Enter, Escape or the next drag closes it.
 */
#include "markup/spots.hpp"

#include <algorithm>

namespace peekaroo::markup {

namespace {

// Length of the UTF-8 sequence starting at `at`, 0 when it is not one.
std::size_t sequenceLength(std::string_view s, std::size_t at, char32_t* out = nullptr) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(at);
    std::size_t length;
    char32_t value;
    if (lead < 0x80) {
        length = 1;
        value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // A lead of C0 or C1 could only begin an overlong form, so two-byte leads start at C2.
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > s.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        // Six bits from each further byte: E2 80 A8 gives 2, then 0x80, then 0x2028.
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are no characters.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    if (out) *out = value;
    return length;
}

bool control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

// Marks that join the character before them, and the joiners that glue
// emoji and some scripts' clusters together.
bool joinsPrevious(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
           (c >= 0x0591 && c <= 0x05BD) || (c >= 0x0610 && c <= 0x061A) ||
           (c >= 0x064B && c <= 0x065F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool continuation(std::string_view s, std::size_t i) {
    return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

char32_t codePointAt(std::string_view s, std::size_t at) {
    char32_t c = 0;
    // Malformed bytes give 0, which joinsPrevious refuses, so they are not taken for marks.
    return sequenceLength(s, at, &c) ? c : 0;
}

std::size_t codePointBefore(std::string_view s, std::size_t at) {
    std::size_t i = at;
    // Steps back before it looks, so the offset must be above 0; backspace() sees to that.
    do --i;
    while (i > 0 && continuation(s, i));
    return i;
}

}  // namespace

std::size_t nextStop(std::string_view text, std::size_t at) {
    if (at >= text.size()) return text.size();
    // At least one byte, so that the walk also gets past bytes that are no UTF-8.
    std::size_t i = at + std::max<std::size_t>(sequenceLength(text, at), 1);
    while (i < text.size()) {
        char32_t c = codePointAt(text, i);
        if (!joinsPrevious(c)) break;
        // A joiner glues the character after it as well.
        std::size_t after = i + std::max<std::size_t>(sequenceLength(text, i), 1);
        if (c == 0x200D && after < text.size())
            after += std::max<std::size_t>(sequenceLength(text, after), 1);
        // Woman, joiner and laptop are 4, 3 and 4 bytes: from 4 the joiner leads to 7 and the
        // laptop to 11, so one step covers the whole emoji.
        i = after;
    }
    return std::min(i, text.size());
}

std::size_t previousStop(std::string_view text, std::size_t at) {
    if (at == 0) return 0;
    // Stops lie where a forward walk from the start lands.
    std::size_t stop = 0;
    // For a, e, combining acute, b the stops are 0, 1, 4 and 5; from 4 the last one before it is
    // 1.
    for (std::size_t i = 0; i < at; i = nextStop(text, i)) stop = i;
    return stop;
}

void NoteEditor::insert(std::string_view typed) {
    std::string clean;
    for (std::size_t i = 0; i < typed.size();) {
        char32_t c = 0;
        std::size_t length = sequenceLength(typed, i, &c);
        if (length == 0) {
            ++i;
            continue;
        }
        if (!control(c)) clean.append(typed.substr(i, length));
        i += length;
    }
    // The clean text goes in as one piece and the cursor ends behind it: after é it is two bytes
    // further on.
    text_.insert(cursor_, clean);
    cursor_ += clean.size();
}

void NoteEditor::backspace() {
    if (cursor_ == 0) return;
    // One code point at a time, so that a mark typed after a letter can be
    // taken back without the letter.
    std::size_t from = codePointBefore(text_, cursor_);
    text_.erase(from, cursor_ - from);
    cursor_ = from;
}

void NoteEditor::left() {
    cursor_ = previousStop(text_, cursor_);
}

void NoteEditor::right() {
    cursor_ = nextStop(text_, cursor_);
}

Rectangle SpotList::dragged(Point start, Point end, Rectangle monitorOfStart) {
    // Ordering the corners first lets a drag go in any direction.
    return Rectangle::canonical(start.x, start.y, end.x, end.y).intersect(monitorOfStart);
}

DragOutcome SpotList::drag(Point start, Point end, Rectangle monitorOfStart) {
    if (!mayStartAt(start)) return DragOutcome::otherMonitor;
    Rectangle area = monitor_.value_or(monitorOfStart);
    Rectangle rect = dragged(start, end, area);
    // Measured after the cut, so a drag counts only for what lies on the monitor: 3x200 is
    // ignored, 4x4 is kept.
    if (rect.width() <= largestIgnoredDrag || rect.height() <= largestIgnoredDrag)
        return DragOutcome::tooSmall;
    // Only a drag that adds a spot binds the shot to a monitor; one too small leaves the choice
    // open.
    if (!monitor_) monitor_ = area;
    spots_.push_back({rect, {}});
    // Typing moves to the new note. push_back may have moved the spots, so a pointer taken from
    // edited() earlier must not be used any more.
    editing_ = spots_.size() - 1;
    return DragOutcome::added;
}

EscapeOutcome SpotList::escape() {
    if (editing_) {
        spots_.erase(spots_.begin() + std::ptrdiff_t(*editing_));
        editing_.reset();
        // With no spots left the next drag may start on any monitor again.
        if (spots_.empty()) monitor_.reset();
        return EscapeOutcome::removedEdited;
    }
    if (spots_.empty()) return EscapeOutcome::cancel;
    spots_.pop_back();
    if (spots_.empty()) monitor_.reset();
    return EscapeOutcome::removedLast;
}

EnterOutcome SpotList::enter() {
    if (editing_) {
        editing_.reset();
        return EnterOutcome::closedNote;
    }
    return spots_.empty() ? EnterOutcome::nothing : EnterOutcome::finish;
}

Rectangle boundingBox(const std::vector<Spot>& spots) {
    if (spots.empty()) return {};
    Rectangle box = spots.front().rect;
    for (const Spot& s : spots) {
        box.x0 = std::min(box.x0, s.rect.x0);
        box.y0 = std::min(box.y0, s.rect.y0);
        box.x1 = std::max(box.x1, s.rect.x1);
        box.y1 = std::max(box.y1, s.rect.y1);
    }
    return box;
}

}  // namespace peekaroo::markup
