#include "x11/input.hpp"

#include "settings/settings.hpp"
#include "x11/finish.hpp"
#include "x11/hotkey.hpp"
#include "x11/keymap.hpp"
#include "x11/markup.hpp"
#include "x11/overlay.hpp"
#include "x11/windows.hpp"

namespace peekaroo::x11 {

void onKeyRelease(x11State& xs, const xcb_key_release_event_t& event) {
    xs.lastRelease = keyRelease{event.detail, event.time};
}

void onKeyPress(x11State& xs, const xcb_key_press_event_t& event) {
    // The server repeats a held key as a release and a press with the same
    // time. Held through a long capture, the hotkey would otherwise cancel
    // the shot it started, or flicker the overlay on and off.
    const bool repeated = xs.lastRelease && xs.lastRelease->code == event.detail &&
                          xs.lastRelease->time == event.time;
    // In a note a held key repeats like anywhere else.
    if (markingUp(xs)) {
        markupKey(xs, event, repeated);
        return;
    }
    if (repeated) return;
    // While idle only the hotkeys' grabs deliver keys, so any press starts a
    // shot whatever its modifiers; the markup hotkey's own a marked-up one.
    if (!xs.active()) {
        // Before the overlay: where the user was typing, for pasteInto.
        xs.cameFrom = focusedWindow(xs);
        // Read once for the whole shot, so that an edit takes effect at the
        // next press and never halfway through a shot.
        settings current = loadSettings();
        if (markupHotkeyPress(xs, event))
            beginMarkup(xs, std::move(current));
        else
            begin(xs, std::move(current));
        return;
    }
    xcb_keysym_t sym = keysymOf(xs, event.detail);
    if (sym == 0) return;
    if (sym == escapeKeysym) {
        cancel(xs);
        return;
    }
    // The hotkey as the shot read it; the grab itself follows an edit at
    // the next mapping change or start.
    auto hot = hotkeyX11(xs.shot->config.Hotkey);
    if (hot && keyCarries(xs, event.detail, hot->keysym)) cancel(xs);
}

void onButtonPress(x11State& xs, const xcb_button_press_event_t& e) {
    if (!xs.shot) return;
    if (markingUp(xs)) {
        markupButtonPress(xs, e);
        return;
    }
    if (e.detail == 3) {
        cancel(xs);
    } else if (e.detail == 1) {
        startDrag(xs, {e.root_x, e.root_y});
    }
}

void onMotion(x11State& xs, const xcb_motion_notify_event_t& e) {
    if (markingUp(xs)) {
        markupMotion(xs, {e.root_x, e.root_y});
        return;
    }
    if (!xs.dragging()) return;
    xs.shot->current = {e.root_x, e.root_y};
    paint(xs);
}

void onButtonRelease(x11State& xs, const xcb_button_release_event_t& e) {
    if (markingUp(xs)) {
        markupButtonRelease(xs, e);
        return;
    }
    if (!xs.dragging() || e.detail != 1) return;
    xs.shot->current = {e.root_x, e.root_y};
    finish(xs);
}

void onExpose(x11State& xs, const xcb_generic_event_t& event) {
    auto& e = reinterpret_cast<const xcb_expose_event_t&>(event);
    // The overlay's first Expose comes from the MapWindow that showed it,
    // and the dimmed picture drawn right after it already covers it.
    if (!xs.shot || event.full_sequence == xs.shot->mapSequence) return;
    Rectangle area{e.x, e.y, e.x + e.width, e.y + e.height};
    if (markingUp(xs))
        markupRepaint(xs, area);
    else
        exposed(xs, area);
}

}  // namespace peekaroo::x11
