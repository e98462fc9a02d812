#include "x11/clipboard.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace peekaroo::x11 {

namespace {

using Steady = std::chrono::steady_clock;

// Larger answers go by INCR, in parts of this size: a close-up of a 4K
// screen of fine detail is tens of megabytes, and one property that large
// would be held whole by the server and by us. Each part is a mapping of
// its own (above malloc's threshold), returned as soon as it is sent.
constexpr std::size_t partLimit = std::size_t(1) << 20;
// A requestor that has not taken a part for this long has gone or hung.
constexpr auto silentFor = std::chrono::seconds(30);
// Transfers under way at once; a further large paste is refused.
constexpr std::size_t transfersAtOnce = 16;

// Bytes of property data that fit in one ChangeProperty (24 bytes of header)
// on this connection, BIG-REQUESTS included.
std::size_t largestProperty(xcb_connection_t* conn) {
    std::size_t words = xcb_get_maximum_request_length(conn);
    return words > 6 ? (words - 6) * 4 : 0;
}

std::size_t partSize(xcb_connection_t* conn) {
    return std::min(partLimit, largestProperty(conn));
}

// The next part of a transfer's bytes, at most `most` of them; empty at the
// end, or when the file can no longer be read.
std::vector<char> nextPart(ClipboardTransfer& transfer, std::size_t most) {
    std::vector<char> part;
    if (transfer.sent >= transfer.size) return part;
    std::size_t count = std::size_t(std::min<std::uint64_t>(most, transfer.size - transfer.sent));
    try {
        part.resize(count);
    } catch (const std::bad_alloc&) {
        return {};
    }
    if (!transfer.file) {
        std::memcpy(part.data(), transfer.text.data() + transfer.sent, count);
    } else {
        std::size_t filled = 0;
        while (filled < count) {
            ssize_t n = ::pread(transfer.file.get(), part.data() + filled, count - filled,
                                off_t(transfer.sent + filled));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // shorter than it was, or unreadable: the end
            filled += std::size_t(n);
        }
        part.resize(filled);
    }
    transfer.sent += part.size();
    return part;
}

void store(X11State& xs, xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
           const std::vector<char>& bytes) {
    xcb_change_property(xs.conn, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        std::uint32_t(bytes.size()), bytes.data());
}

// A transfer's PropertyNotify and DestroyNotify come only while we ask for
// them; the root and our own overlay keep the events they have.
void listenTo(X11State& xs, xcb_window_t window, bool on) {
    std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY
                            : XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(xs.conn, window, XCB_CW_EVENT_MASK, &mask);
}

// `gone`: the window no longer exists, so there is nothing to stop.
void dropTransfer(X11State& xs, std::size_t index, bool gone = false) {
    xcb_window_t requestor = xs.transfers[index].requestor;
    xs.transfers.erase(xs.transfers.begin() + std::ptrdiff_t(index));
    bool another = std::any_of(xs.transfers.begin(), xs.transfers.end(),
                               [&](const auto& t) { return t.requestor == requestor; });
    if (!another && !gone) listenTo(xs, requestor, false);
}

// Stores the whole answer, or starts a transfer of it; false when it can be
// neither (the property None then refuses the paste).
bool answerWith(X11State& xs, const xcb_selection_request_event_t& request, xcb_atom_t property,
                xcb_atom_t type, ClipboardTransfer source) {
    const std::size_t part = partSize(xs.conn);
    if (source.size <= part) {
        std::vector<char> bytes = nextPart(source, part);
        if (bytes.size() != source.size) return false;
        store(xs, request.requestor, property, type, bytes);
        return true;
    }
    xcb_atom_t incr = xs.atoms["INCR"];
    if (incr == XCB_ATOM_NONE || part == 0 || request.requestor == xs.root ||
        request.requestor == xs.overlay)
        return false;
    // A second paste into the same property takes the place of the first.
    for (std::size_t i = 0; i < xs.transfers.size(); ++i)
        if (xs.transfers[i].requestor == request.requestor &&
            xs.transfers[i].property == property) {
            xs.transfers.erase(xs.transfers.begin() + std::ptrdiff_t(i));
            break;
        }
    if (xs.transfers.size() >= transfersAtOnce) return false;
    source.requestor = request.requestor;
    source.property = property;
    source.type = type;
    source.until = Steady::now() + silentFor;
    // Asked for before the requestor learns of the transfer, so that no
    // deletion is missed.
    listenTo(xs, request.requestor, true);
    // The size is a lower bound, as the convention has it.
    const std::uint32_t size = std::uint32_t(
        std::min<std::uint64_t>(source.size, std::numeric_limits<std::uint32_t>::max()));
    xcb_change_property(xs.conn, XCB_PROP_MODE_REPLACE, request.requestor, property, incr, 32, 1,
                        &size);
    xs.transfers.push_back(std::move(source));
    return true;
}

// The requestor took the part before: the next goes, and after the last an
// empty one that ends the transfer.
void continueTransfer(X11State& xs, const xcb_property_notify_event_t& event) {
    if (event.state != XCB_PROPERTY_DELETE) return;
    for (std::size_t i = 0; i < xs.transfers.size(); ++i) {
        ClipboardTransfer& transfer = xs.transfers[i];
        if (transfer.requestor != event.window || transfer.property != event.atom) continue;
        std::vector<char> part = nextPart(transfer, partSize(xs.conn));
        store(xs, transfer.requestor, transfer.property, transfer.type, part);
        if (part.empty())
            dropTransfer(xs, i);
        else
            transfer.until = Steady::now() + silentFor;
        xcb_flush(xs.conn);
        return;
    }
}

bool pictureThere(const X11State& xs) {
    return openClipboardPicture(xs.clipboardPicture).has_value();
}

}  // namespace

void setClipboard(X11State& xs, const ClipboardContent& content) {
    xs.clipboard = content.text;
    xs.clipboardPicture = content.picture;
    xcb_set_selection_owner(xs.conn, xs.overlay, xs.atoms["CLIPBOARD"], XCB_CURRENT_TIME);
    roundTrip(xs.conn);
}

void serveClipboard(X11State& xs, const xcb_selection_request_event_t& request) {
    xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    xcb_atom_t targets = xs.atoms["TARGETS"];
    xcb_atom_t utf8 = xs.atoms["UTF8_STRING"];
    xcb_atom_t png = xs.atoms["image/png"];
    const xcb_atom_t texts[] = {utf8, xs.atoms["STRING"], xs.atoms["TEXT"], xs.atoms["text/plain"],
                                xs.atoms["text/plain;charset=utf-8"]};
    // An atom that failed to intern is None and must not match a request.
    auto is = [&](xcb_atom_t atom) { return atom != XCB_ATOM_NONE && request.target == atom; };

    if (is(targets)) {
        std::vector<xcb_atom_t> offered = {targets};
        for (xcb_atom_t text : texts)
            if (text != XCB_ATOM_NONE) offered.push_back(text);
        // Offered only while there is one to give: a browser that sees
        // image/png pastes the picture rather than the text.
        if (png != XCB_ATOM_NONE && pictureThere(xs)) offered.push_back(png);
        xcb_change_property(xs.conn, XCB_PROP_MODE_REPLACE, request.requestor, property,
                            xs.atoms["ATOM"], 32, std::uint32_t(offered.size()), offered.data());
    } else if (std::any_of(std::begin(texts), std::end(texts), is)) {
        // Every text target gets the same UTF-8 bytes, STRING too: paths are
        // passed on untouched. TEXT leaves the kind to us.
        xcb_atom_t type = is(xs.atoms["TEXT"]) ? utf8 : request.target;
        ClipboardTransfer text;
        text.text = xs.clipboard;
        text.size = text.text.size();
        if (!answerWith(xs, request, property, type, std::move(text))) property = XCB_ATOM_NONE;
    } else if (is(png)) {
        // Read now, not when the shot was taken: the waiting program holds
        // no picture, and the file is in the page cache of the shot just
        // written.
        auto opened = openClipboardPicture(xs.clipboardPicture);
        ClipboardTransfer picture;
        if (opened) {
            picture.file = std::move(opened->file);
            picture.size = opened->size;
        }
        if (!opened || !answerWith(xs, request, property, png, std::move(picture)))
            property = XCB_ATOM_NONE;
    } else {
        property = XCB_ATOM_NONE;
    }

    // SendEvent always carries 32 bytes; SelectionNotify fills the first 24.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.sequence = 0;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    char event[32] = {};
    static_assert(sizeof notify <= sizeof event);
    std::memcpy(event, &notify, sizeof notify);
    xcb_send_event(xs.conn, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event);
    roundTrip(xs.conn);
}

bool answerClipboard(X11State& xs, const xcb_generic_event_t& event) {
    std::uint8_t type = event.response_type & ~0x80;
    if (type == XCB_SELECTION_REQUEST) {
        serveClipboard(xs, reinterpret_cast<const xcb_selection_request_event_t&>(event));
        return true;
    }
    // Only the server's own word counts that a part was taken or a window
    // went.
    if (event.response_type & 0x80) return false;
    if (type == XCB_PROPERTY_NOTIFY) {
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        bool ours = std::any_of(xs.transfers.begin(), xs.transfers.end(),
                                [&](const auto& t) { return t.requestor == notify.window; });
        if (ours) continueTransfer(xs, notify);
        return ours;
    }
    if (type == XCB_DESTROY_NOTIFY) {
        const auto& destroyed = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        bool ours = false;
        for (std::size_t i = xs.transfers.size(); i-- > 0;)
            if (xs.transfers[i].requestor == destroyed.window) {
                dropTransfer(xs, i, true);
                ours = true;
            }
        return ours;
    }
    return false;
}

std::optional<Steady::time_point> transferDeadline(const X11State& xs) {
    std::optional<Steady::time_point> first;
    for (const ClipboardTransfer& transfer : xs.transfers)
        if (!first || transfer.until < *first) first = transfer.until;
    return first;
}

void dropSilentTransfers(X11State& xs) {
    const auto now = Steady::now();
    for (std::size_t i = xs.transfers.size(); i-- > 0;)
        if (xs.transfers[i].until <= now) dropTransfer(xs, i);
    xcb_flush(xs.conn);
}

}  // namespace peekaroo::x11
