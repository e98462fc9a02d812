// The resident X11 front end: start-up, the event loop, and the sweeper that
// runs beside it.
#include <malloc.h>
#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/report.hpp"
#include "feedback/feedback.hpp"
#include "ocr/ocr.hpp"
#include "settings/forms.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "x11/clipboard.hpp"
#include "x11/door.hpp"
#include "x11/hotkey.hpp"
#include "x11/input.hpp"
#include "x11/keymap.hpp"
#include "x11/markup.hpp"
#include "x11/overlay.hpp"
#include "x11/paste.hpp"
#include "x11/session.hpp"
#include "x11/shm.hpp"
#include "x11/state.hpp"
#include "x11/x11.hpp"

namespace peekaroo {

namespace x11 {

namespace {

constexpr auto sweepEvery = std::chrono::seconds(30);

// xcb gives a code, not a text, when a connection cannot be made.
std::string connectionCause(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return "cannot connect to the X server";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "the X server lacks a required extension";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "a request was too long for the X server";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return envValue("DISPLAY").empty() ? "no display name is given"
                                               : "the display name cannot be read";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the X server has no screen of that number";
        default:
            return "the connection to the X server failed (code " + std::to_string(code) + ")";
    }
}

void refuseDisplay(const std::string& cause) {
    writeErrorLine("Peekaroo needs an X display (DISPLAY is not set, or the server refused): " +
                   cause);
}

const xcb_screen_t* screenNumber(xcb_connection_t* conn, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem && i < number; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
}

// Sweeps every 30 seconds until the front end returns; stopping wakes it at
// once, so it never holds the process open.
class Sweeper {
public:
    Sweeper()
        : thread_([](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              while (!stop.stop_requested()) {
                  wake.wait_for(lock, stop, sweepEvery, [] { return false; });
                  if (stop.stop_requested()) return;
                  // Read at each round: keepFor and folder apply without a
                  // restart.
                  sweep(loadSettings());
              }
          }) {}

private:
    std::jthread thread_;
};

// Input any client can forge with SendEvent: it must not start a shot, drag
// one or put a shot on the user's clipboard.
bool forgeable(std::uint8_t type) {
    switch (type) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE:
        case XCB_MOTION_NOTIFY:
            return true;
        default:
            return false;
    }
}

// Why an established connection ended, for the line on standard error: a
// plain error now means the server went, the other codes read as at start.
std::string connectionEnd(int code) {
    if (code == XCB_CONN_ERROR)
        return "the X server closed the connection or could no longer be reached";
    return connectionCause(code);
}

// The screen of a fresh connection, its extensions and its pixel layout;
// why not, as the cause of the display's refusal.
Result<void> openScreen(X11State& xs, xcb_connection_t* conn, int number) {
    if (int code = xcb_connection_has_error(conn)) return fail(connectionCause(code));
    xs.conn = conn;
    xs.screen = screenNumber(xs.conn, number);
    if (!xs.screen) return fail(connectionCause(XCB_CONN_CLOSED_INVALID_SCREEN));
    xs.root = xs.screen->root;
    xs.randrMonitors = monitorsAvailable(xs.conn);
    xs.sharedMemory = sharedMemoryUsable(xs.conn);
    // Said once here: every shot would otherwise fail without a reason.
    if (auto format = screenFormat(xcb_get_setup(xs.conn), xs.screen)) {
        xs.format = *format;
    } else {
        xs.format.reset();
        report("shots cannot be taken on this screen: " + format.error().message);
    }
    return {};
}

}  // namespace

// Anything older than RandR 1.5, or no RandR, means whole-screen shots.
bool monitorsAvailable(xcb_connection_t* conn) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
    if (!ext || !ext->present) return false;
    auto version = reply<xcb_randr_query_version_reply>(conn, xcb_randr_query_version(conn, 1, 5));
    return version && (version->major_version > 1 ||
                       (version->major_version == 1 && version->minor_version >= 5));
}

// Interned in one batch: the replies come back in order, so the table is the
// same as asking one name at a time.
void internAtoms(X11State& xs) {
    xcb_intern_atom_cookie_t cookies[atomNames.size()];
    for (std::size_t i = 0; i < atomNames.size(); ++i)
        cookies[i] =
            xcb_intern_atom(xs.conn, 0, std::uint16_t(atomNames[i].size()), atomNames[i].data());
    for (std::size_t i = 0; i < atomNames.size(); ++i) {
        auto atom = reply<xcb_intern_atom_reply>(xs.conn, cookies[i]);
        xs.atoms.values[i] = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
}

bool dispatchEvents(X11State& xs) {
    xcb_flush(xs.conn);
    if (!xs.deferred.empty()) {
        Reply<xcb_generic_event_t> event = std::move(xs.deferred.front());
        xs.deferred.pop_front();
        handleEvent(xs, *event);
        return true;
    }
    Reply<xcb_generic_event_t> event(xcb_poll_for_event(xs.conn));
    // Keys lent for a typing are given back at their deadline, and a paste
    // whose requestor fell silent is given up, even when no event comes; an
    // agent's knock on the door and the end of its connection are heard
    // beside the server. With none of them, the program sleeps until the
    // server sends something.
    while (!event && !xcb_connection_has_error(xs.conn)) {
        auto due = transferDeadline(xs);
        if (xs.borrowed && (!due || xs.borrowed->until < *due)) due = xs.borrowed->until;
        int wait = -1;
        if (due) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *due - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                restoreKeys(xs);
                dropSilentTransfers(xs);
                xcb_flush(xs.conn);
                continue;
            }
            wait = int(std::min<long long>(left.count(), 1 << 30));
        }
        if (!due && !xs.door) {
            event.reset(xcb_wait_for_event(xs.conn));
            break;
        }
        // Events xcb has already read were taken above, or this would sleep
        // on them; a descriptor of -1 is not waited on.
        pollfd ready[] = {{xcb_get_file_descriptor(xs.conn), POLLIN, 0},
                          {doorListener(xs), POLLIN, 0},
                          {doorClient(xs), POLLIN, 0}};
        if (::poll(ready, 3, wait) < 0 && errno != EINTR) {
            event.reset(xcb_wait_for_event(xs.conn));
            break;
        }
        const bool knocked = ready[1].revents != 0 || ready[2].revents != 0;
        if (ready[1].revents) doorKnocked(xs);
        if (ready[2].revents) doorClientStirred(xs);
        event.reset(xcb_poll_for_event(xs.conn));
        if (!event && knocked) {
            answerAgentWhenDone(xs);
            return true;
        }
    }
    if (!event) return false;
    handleEvent(xs, *event);
    answerAgentWhenDone(xs);
    return true;
}

// Events are at least 32 bytes, so each may be read as its own type.
void handleEvent(X11State& xs, const xcb_generic_event_t& event) {
    std::uint8_t type = event.response_type & ~0x80;
    bool sent = (event.response_type & 0x80) != 0;
    if (sent && forgeable(type)) return;
    if (answerClipboard(xs, event)) return;
    switch (type) {
        case 0:  // an error of a request nobody waited for
            break;
        case XCB_BUTTON_PRESS:
            onButtonPress(xs, reinterpret_cast<const xcb_button_press_event_t&>(event));
            break;
        case XCB_MOTION_NOTIFY:
            onMotion(xs, reinterpret_cast<const xcb_motion_notify_event_t&>(event));
            break;
        case XCB_BUTTON_RELEASE:
            onButtonRelease(xs, reinterpret_cast<const xcb_button_release_event_t&>(event));
            break;
        case XCB_KEY_PRESS:
            onKeyPress(xs, reinterpret_cast<const xcb_key_press_event_t&>(event));
            break;
        case XCB_KEY_RELEASE:
            onKeyRelease(xs, reinterpret_cast<const xcb_key_release_event_t&>(event));
            break;
        case XCB_EXPOSE:
            onExpose(xs, event);
            break;
        case XCB_MAPPING_NOTIFY:
        {
            loadKeyboard(xs);
            Settings current = loadSettings();
            (void)grabHotkey(xs, current.hotkey);
            (void)grabMarkupHotkey(xs, current.markup, current.hotkey);
            if (xs.shot) xs.shot->mode->keyboardChanged(xs);
            break;
        }
        default:
            break;
    }
}

}  // namespace x11

int runX11() {
    using namespace x11;
    // A shot's pictures are blocks of megabytes. Left to itself, malloc
    // raises its mapping threshold after the first one is freed, so later
    // shots take them from the heaps of the threads that made them, whose
    // free tops malloc_trim does not give back: the idle program would keep
    // megabytes after its shots. A fixed threshold keeps each large block a
    // mapping of its own, returned whole when it is freed, and one heap for
    // all threads keeps the sweeper and the close-up's encoder from holding
    // heaps of their own while the program waits.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_ARENA_MAX, 1);
    int number = 0;
    // xcb_connect always returns an object, an erroneous one on failure, and
    // each must be given back with xcb_disconnect.
    CHandle<xcb_connection_t, xcb_disconnect> conn(xcb_connect(nullptr, &number));
    X11State xs;
    if (auto opened = openScreen(xs, conn.get(), number); !opened) {
        refuseDisplay(opened.error().message);
        return 1;
    }

    if (auto written = ensureSettingsFile(); !written) reportFailure(written.error().message);
    // Said at once, but no reason to stop: the setting is read afresh and
    // the folder checked again at every press, so it can be mended while
    // the program runs.
    Settings current = loadSettings();
    if (auto ready = checkShotFolder(current); !ready) reportFailure(ready.error().message);
    sweep(current);
    Sweeper background;

    internAtoms(xs);
    loadKeyboard(xs);
    makeCursor(xs);
    makeOverlay(xs);

    // Open before the program says it runs, so that an agent asked then
    // finds it; without it, an agent's request is taken by a process of its
    // own.
    if (auto opened = openDoor(xs); !opened)
        report("agents' requests to point are not taken by this program: " +
               opened.error().message);

    std::string hotkey = current.hotkey;
    if (auto grabbed = grabHotkey(xs, hotkey); !grabbed) {
        // A program started at login has no terminal: the notification is
        // where its user learns that the key will do nothing.
        reportFailure("Could not take the shortcut " + hotkeyLabel(hotkey) + ": " +
                          grabbed.error().message + ". To choose another, set \"hotkey\" in " +
                          settingsPath() + " and start Peekaroo again.",
                      "could not take the shortcut " + hotkey + ": " + grabbed.error().message,
                      "Peekaroo is running");
    } else {
        notify("Peekaroo is running", "Press " + hotkeyLabel(hotkey) + ", drag, paste the path.");
    }
    // Said once, here: after a mapping change the grab is tried again quietly.
    if (auto grabbed = grabMarkupHotkey(xs, current.markup, hotkey); !grabbed) {
        reportFailure("Could not take the markup shortcut " + hotkeyLabel(current.markup) + ": " +
                          grabbed.error().message +
                          ". To choose another, set \"markupHotkey\" in " + settingsPath() +
                          " and start Peekaroo again.",
                      "could not take the markup shortcut " + current.markup + ": " +
                          grabbed.error().message);
    }

    while (dispatchEvents(xs)) {
    }
    restoreKeys(xs, true);
    if (int code = xcb_connection_has_error(xs.conn))
        report("the connection to the X server ended: " + connectionEnd(code));
    return 0;
}

}  // namespace peekaroo

namespace peekaroo {

AgentAnswer pointOnX11(const AgentAsk& ask) {
    using namespace x11;
    int number = 0;
    CHandle<xcb_connection_t, xcb_disconnect> conn(xcb_connect(nullptr, &number));
    X11State xs;
    if (auto opened = openScreen(xs, conn.get(), number); !opened)
        return {AgentAnswer::Kind::failed, {},
                "there is no X display to point on: " + opened.error().message};
    internAtoms(xs);
    loadKeyboard(xs);
    makeCursor(xs);
    makeOverlay(xs);

    AgentShot agent{ask, {}};
    if (!beginAgentShot(xs, agent)) return agent.answer;
    while (xs.shot && dispatchEvents(xs)) {
    }
    if (int code = xcb_connection_has_error(xs.conn))
        return {AgentAnswer::Kind::failed, {},
                "the connection to the X server ended: " + connectionEnd(code)};
    restoreKeys(xs, true);
    // The answer carries the text read from the selection: the reading
    // lands in shot.md before the agent is told where it is.
    finishReading();
    xs.agent = nullptr;
    return agent.answer;
}

}  // namespace peekaroo
