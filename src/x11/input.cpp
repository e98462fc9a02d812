#include "x11/input.hpp"

#include "settings/settings.hpp"
#include "x11/finish.hpp"
#include "x11/hotkey.hpp"
#include "x11/keymap.hpp"
#include "x11/markup.hpp"
#include "x11/overlay.hpp"
#include "x11/windows.hpp"

namespace peekaroo::x11 {

void onKeyRelease(X11State& xs, const xcb_key_release_event_t& event) {
    xs.lastRelease = KeyRelease{event.detail, event.time};
}

namespace {

// The single shot's input: Escape or the hotkey's key cancels, the right
// button too, and a drag with the left one selects.
void singleKey(X11State& xs, const xcb_key_press_event_t& event, bool repeated) {
    if (repeated) return;
    xcb_keysym_t sym = keysymOf(xs, event.detail);
    if (sym == 0) return;
    if (sym == escapeKeysym) {
        cancelShot(xs);
        return;
    }
    // The hotkey as the shot read it; the grab itself follows an edit at
    // the next mapping change or start.
    auto hot = hotkeyX11(xs.shot->config.hotkey);
    if (hot && keyCarries(xs, event.detail, hot->keysym)) cancelShot(xs);
}

void singleButtonPress(X11State& xs, const xcb_button_press_event_t& e) {
    if (e.detail == 3) {
        cancelShot(xs);
    } else if (e.detail == 1) {
        startDrag(xs, {e.root_x, e.root_y});
    }
}

void singleMotion(X11State& xs, Point at) {
    if (!xs.dragging()) return;
    xs.shot->current = at;
    paintOverlay(xs);
}

void singleButtonRelease(X11State& xs, const xcb_button_release_event_t& e) {
    if (!xs.dragging() || e.detail != 1) return;
    xs.shot->current = {e.root_x, e.root_y};
    finishShot(xs);
}

}  // namespace

const OverlayMode singleShotMode = {
    .key = singleKey,
    .buttonPress = singleButtonPress,
    .motion = singleMotion,
    .buttonRelease = singleButtonRelease,
    .exposed = exposed,
    .keyboardChanged = [](X11State&) {},
};

const OverlayMode markedUpMode = {
    .key = markupKey,  // in a note a held key repeats like anywhere else
    .buttonPress = markupButtonPress,
    .motion = markupMotion,
    .buttonRelease = markupButtonRelease,
    .exposed = markupRepaint,
    .keyboardChanged = markupKeyboardChanged,
};

void onKeyPress(X11State& xs, const xcb_key_press_event_t& event) {
    // The server repeats a held key as a release and a press with the same
    // time. Held through a long capture, the hotkey would otherwise cancel
    // the shot it started, or flicker the overlay on and off.
    const bool repeated = xs.lastRelease && xs.lastRelease->code == event.detail &&
                          xs.lastRelease->time == event.time;
    if (xs.active()) {
        xs.shot->mode->key(xs, event, repeated);
        return;
    }
    if (repeated) return;
    // While idle only the hotkeys' grabs deliver keys, so any press starts a
    // shot whatever its modifiers; the markup hotkey's own a marked-up one.
    // Before the overlay: where the user was typing, for pasteInto.
    xs.cameFrom = focusedWindow(xs);
    // Read once for the whole shot, so that an edit takes effect at the
    // next press and never halfway through a shot.
    Settings current = loadSettings();
    if (markupHotkeyPress(xs, event))
        beginMarkup(xs, std::move(current));
    else
        beginShot(xs, std::move(current));
}

void onButtonPress(X11State& xs, const xcb_button_press_event_t& e) {
    if (!xs.shot) return;
    xs.shot->mode->buttonPress(xs, e);
}

void onMotion(X11State& xs, const xcb_motion_notify_event_t& e) {
    if (!xs.shot) return;
    xs.shot->mode->motion(xs, {e.root_x, e.root_y});
}

void onButtonRelease(X11State& xs, const xcb_button_release_event_t& e) {
    if (!xs.shot) return;
    xs.shot->mode->buttonRelease(xs, e);
}

void onExpose(X11State& xs, const xcb_generic_event_t& event) {
    auto& e = reinterpret_cast<const xcb_expose_event_t&>(event);
    // The overlay's first Expose comes from the MapWindow that showed it,
    // and the dimmed picture drawn right after it already covers it.
    if (!xs.shot || event.full_sequence == xs.shot->mapSequence) return;
    xs.shot->mode->exposed(xs, Rectangle{e.x, e.y, e.x + e.width, e.y + e.height});
}

}  // namespace peekaroo::x11
