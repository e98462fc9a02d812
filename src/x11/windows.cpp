/*
 * Answers what lies under a point by questioning the X server and, for a process's name, /proc.
 * The window lookup runs in two stages: a top-level is picked from the stacking order by position
 * and visibility, then its title and application name are read from its properties. Requests are
 * sent by one helper and collected by another, joined by an xcb cookie, so that several can be
 * under way together. Failed replies turn into empty text, zero, no window or the caller's screen
 * rectangle, never into an error.
 */
#include "x11/windows.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/files.hpp"
#include "settings/forms.hpp"
#include "x11/geometry.hpp"
#include "x11/text.hpp"
#include "x11/xcb.hpp"

namespace peekaroo::x11 {

namespace {

// GetProperty counts its length in 4-byte units, so this asks for at most 262144 bytes; a longer
// value arrives cut to that.
constexpr std::uint32_t wholeProperty = 65536;  // in 32-bit units

// Top-level windows, topmost first: the window manager's stacking list when
// it keeps one, otherwise the root's children.
std::vector<xcb_window_t> candidates(X11State& xs) {
    std::vector<xcb_window_t> result;
    auto stacking = reply<xcb_get_property_reply>(
        xs.conn, xcb_get_property(xs.conn, 0, xs.root, xs.atoms["_NET_CLIENT_LIST_STACKING"],
                                 xs.atoms["WINDOW"], 0, wholeProperty));
    // A missing property comes back as a valid reply of format 0, so a reply alone does not prove
    // there is a list.
    if (stacking && stacking->format == 32) {
        int count = xcb_get_property_value_length(stacking.get()) / 4;
        auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
        // An empty list, which is also what a property of another type yields, falls through to
        // the root's children.
        if (count > 0) {
            result.assign(ids, ids + count);
            // The list runs from bottom to top, as QueryTree's children do below; both are
            // reversed because the caller stops at the first match.
            std::reverse(result.begin(), result.end());
            return result;
        }
    }
    auto tree = reply<xcb_query_tree_reply>(xs.conn, xcb_query_tree(xs.conn, xs.root));
    if (!tree) return result;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    result.assign(children, children + xcb_query_tree_children_length(tree.get()));
    std::reverse(result.begin(), result.end());
    return result;
}

// The three questions asked of each candidate, sent for all candidates at
// once so that the lookup costs one round trip instead of three per window.
struct Probe {
    // Each cookie must be either collected or discarded once, or xcb keeps its reply queued for as
    // long as the connection lasts.
    xcb_window_t window;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
};

void discard(xcb_connection_t* conn, const Probe& p) {
    xcb_discard_reply(conn, p.attributes.sequence);
    xcb_discard_reply(conn, p.geometry.sequence);
    xcb_discard_reply(conn, p.origin.sequence);
}

xcb_window_t topmostAt(X11State& xs, Point p) {
    std::vector<Probe> probes;
    for (xcb_window_t w : candidates(xs)) {
        // Our own overlay must not be the answer: the window wanted is the one beneath it.
        if (w == xs.overlay) continue;
        probes.push_back({w, xcb_get_window_attributes(xs.conn, w), xcb_get_geometry(xs.conn, w),
                          xcb_translate_coordinates(xs.conn, w, xs.root, 0, 0)});
    }
    xcb_window_t found = XCB_WINDOW_NONE;
    for (const Probe& c : probes) {
        // The topmost match is settled, but the remaining probes were already sent, so their
        // replies still have to be dropped.
        if (found != XCB_WINDOW_NONE) {
            discard(xs.conn, c);
            continue;
        }
        // All three replies are taken before any is judged, so that a `continue` below leaves none
        // behind. A window destroyed since it was listed gives null replies and is passed over.
        auto attributes = reply<xcb_get_window_attributes_reply>(xs.conn, c.attributes);
        auto geometry = reply<xcb_get_geometry_reply>(xs.conn, c.geometry);
        auto origin = reply<xcb_translate_coordinates_reply>(xs.conn, c.origin);
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        if (!geometry || !origin) continue;
        // GetGeometry's own position is relative to the parent, which may be a window manager's
        // frame, so the corner comes from the translation to the root. An origin of 100,50 with
        // size 800x600 gives the edges 100, 50, 900, 650.
        Rectangle inside{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width,
                         origin->dst_y + geometry->height};
        if (inside.contains(p.x, p.y)) found = c.window;
    }
    return found;
}

}  // namespace

std::string processName(std::uint32_t pid) {
    // Zero is what cardinalAnswer gives for a window without a process id.
    if (pid == 0) return {};
    auto comm = readWholeFile("/proc/" + std::to_string(pid) + "/comm");
    return comm ? std::string(trimSpace(*comm)) : std::string();
}

namespace {

// Only sends the request; the cookie goes to textAnswer, once.
xcb_get_property_cookie_t askText(X11State& xs, xcb_window_t window, std::string_view name,
                                  std::string_view type) {
    return xcb_get_property(xs.conn, 0, window, xs.atoms[name], xs.atoms[type], 0, wholeProperty);
}

xcb_get_property_cookie_t askCardinal(X11State& xs, xcb_window_t window, std::string_view name) {
    return xcb_get_property(xs.conn, 0, window, xs.atoms[name], xs.atoms["CARDINAL"], 0, 1);
}

// Only trailing NULs are cut: a WM_CLASS of "xterm\0XTerm\0" becomes "xterm\0XTerm", keeping the
// inner NUL that wmClassName needs to tell the two names apart.
std::string textAnswer(X11State& xs, xcb_get_property_cookie_t cookie) {
    auto value = reply<xcb_get_property_reply>(xs.conn, cookie);
    if (!value) return {};
    int length = xcb_get_property_value_length(value.get());
    std::string text(static_cast<const char*>(xcb_get_property_value(value.get())),
                     std::size_t(std::max(length, 0)));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::uint32_t cardinalAnswer(X11State& xs, xcb_get_property_cookie_t cookie) {
    auto value = reply<xcb_get_property_reply>(xs.conn, cookie);
    if (!value || xcb_get_property_value_length(value.get()) < 4) return 0;
    // Replies come in the client's byte order, which xcb shares with us.
    std::uint32_t number;
    // Copied bytewise, since the reply's buffer holds no uint32_t object to read through a
    // pointer.
    std::memcpy(&number, xcb_get_property_value(value.get()), 4);
    return number;
}

}  // namespace

std::string textProperty(X11State& xs, xcb_window_t window, std::string_view name,
                         std::string_view type) {
    // Asks and waits in one go, a round trip per call; windowAt uses the two halves separately to
    // avoid that.
    return textAnswer(xs, askText(xs, window, name, type));
}

std::uint32_t cardinalProperty(X11State& xs, xcb_window_t window, std::string_view name) {
    return cardinalAnswer(xs, askCardinal(xs, window, name));
}

WindowInfo windowAt(X11State& xs, Point p) {
    WindowInfo info;
    xcb_window_t window = topmostAt(xs, p);
    if (window == XCB_WINDOW_NONE) return info;
    // The user waits on this after the release: all four questions go out
    // before any answer is awaited, the fallbacks too.
    auto netName = askText(xs, window, "_NET_WM_NAME", "UTF8_STRING");
    auto wmName = askText(xs, window, "WM_NAME", "STRING");
    auto pid = askCardinal(xs, window, "_NET_WM_PID");
    auto wmClass = askText(xs, window, "WM_CLASS", "STRING");
    // shot.md is UTF-8: STRING properties are Latin-1, and what claims to be
    // UTF-8 (or a command name) may not be.
    info.title = validUtf8(textAnswer(xs, netName));
    // Collected even when the first title will do, because the request has gone out and its reply
    // must be consumed; the class name below is handled the same way.
    std::string legacyTitle = latin1ToUtf8(textAnswer(xs, wmName));
    if (info.title.empty()) info.title = std::move(legacyTitle);
    info.appName = validUtf8(processName(cardinalAnswer(xs, pid)));
    std::string className = latin1ToUtf8(wmClassName(textAnswer(xs, wmClass)));
    if (info.appName.empty()) info.appName = std::move(className);
    info.title = singleLine(info.title);
    info.appName = singleLine(info.appName);
    return info;
}

Rectangle monitorRect(X11State& xs, Point p, Rectangle screen) {
    if (!xs.randrMonitors) return screen;
    // The final 1 asks for active monitors only.
    auto monitors =
        reply<xcb_randr_get_monitors_reply>(xs.conn, xcb_randr_get_monitors(xs.conn, xs.root, 1));
    if (!monitors) return screen;
    std::vector<MonitorArea> areas;
    // Each entry is followed by its own list of outputs and so varies in size: only the iterator
    // can step to the next, not an array index.
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it))
        areas.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
    return monitorContaining(areas, p, screen);
}

xcb_window_t focusedWindow(X11State& xs) {
    auto focus = reply<xcb_get_input_focus_reply>(xs.conn, xcb_get_input_focus(xs.conn));
    // A focus of None is already 0, equal to XCB_WINDOW_NONE, and needs no test here: it passes
    // through the last return.
    if (!focus || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == xs.root)
        return XCB_WINDOW_NONE;
    return focus->focus;
}

}  // namespace peekaroo::x11
