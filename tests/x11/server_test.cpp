// The X11 pieces that talk to the server, driven in-process against a bare
// Xvfb: the hotkey grabs, the window lookup and the clipboard answers.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "x11/geometry.hpp"
#include "x11/pixels.hpp"
#include "settings/settings.hpp"
#include "x11/capture.hpp"
#include "x11/clipboard.hpp"
#include "x11/finish.hpp"
#include "x11/windows.hpp"
#include "x11/hotkey.hpp"
#include "x11/keymap.hpp"
#include "x11/overlay.hpp"
#include "x11/session.hpp"
#include "x11/shm.hpp"

// Allocations from this size on fail while it is not 0: a shot on a screen
// too large for the memory left, without needing such a screen.
static std::atomic<std::size_t> refuseFrom{0};

static void* allocate(std::size_t n) {
    std::size_t limit = refuseFrom.load(std::memory_order_relaxed);
    if (limit != 0 && n >= limit) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace x11_testing {
namespace {

using namespace peekaroo::x11;
using namespace std::chrono_literals;
using testing_support::eventually;
using peekaroo::CHandle;
using peekaroo::Point;

// A session of the program's own on the desktop, prepared as runX11 does.
class Session : public testing::Test {
protected:
    void SetUp() override {
        conn.reset(xcb_connect(desktop.display().c_str(), nullptr));
        ASSERT_EQ(xcb_connection_has_error(conn.get()), 0);
        x.conn = conn.get();
        x.screen = xcb_setup_roots_iterator(xcb_get_setup(x.conn)).data;
        x.root = x.screen->root;
        x.randrMonitors = monitorsAvailable(x.conn);
        auto format = screenFormat(xcb_get_setup(x.conn), x.screen);
        ASSERT_TRUE(format) << format.error().message;
        x.format = *format;
        internAtoms(x);
        loadKeyboard(x);
        makeCursor(x);
        makeOverlay(x);
        roundTrip(x.conn);
    }

    // A mapped top-level window made by another client (the desktop's own
    // connection), so that its properties are set from outside.
    xcb_window_t window(int x, int y, int w, int h, bool mapped = true) {
        xcb_connection_t* c = desktop.conn();
        xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, desktop.root(), std::int16_t(x),
                          std::int16_t(y), std::uint16_t(w), std::uint16_t(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (mapped) xcb_map_window(c, id);
        roundTrip(c);
        return id;
    }

    void setProperty(xcb_window_t w, const std::string& name, const std::string& type,
                     std::uint8_t format, const void* data, std::uint32_t count) {
        xcb_connection_t* c = desktop.conn();
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, desktop.atom(name), desktop.atom(type),
                            format, count, data);
        roundTrip(c);
    }

    void setText(xcb_window_t w, const std::string& name, const std::string& type,
                 const std::string& text) {
        setProperty(w, name, type, 8, text.data(), std::uint32_t(text.size()));
    }

    // Another client's attempt at the same key grab: refused while we hold it.
    bool othersCanGrab(std::uint16_t mods, std::uint8_t code) {
        xcb_connection_t* c = desktop.conn();
        auto* error =
            xcb_request_check(c, xcb_grab_key_checked(c, 1, desktop.root(), mods, code,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool taken = error != nullptr;
        std::free(error);
        if (!taken) xcb_ungrab_key(c, code, desktop.root(), mods);
        roundTrip(c);
        return !taken;
    }

    // Red, green and blue of one pixel of the screen (24-bit layout).
    std::array<int, 3> screenPixel(int x, int y) {
        auto image = desktop.screenImage();
        const std::uint8_t* p = image.data() + (std::size_t(y) * 1920 + std::size_t(x)) * 4;
        return {p[2], p[1], p[0]};
    }

    // The root window's size as the server reports it now.
    Point rootNow() {
        xcb_connection_t* c = desktop.conn();
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, desktop.root()), nullptr);
        Point size{g ? g->width : 0, g ? g->height : 0};
        std::free(g);
        return size;
    }

    Desktop desktop{{.windowManager = false, .terminal = false}};
    CHandle<xcb_connection_t, xcb_disconnect> conn;
    X11State x;
};

using HotkeyGrab = Session;

TEST_F(HotkeyGrab, GrabsTheFourLockVariantsAndDropsThemOnTheNextGrab) {
    ASSERT_TRUE(grabHotkey(x, "ctrl+shift+1"));
    std::uint8_t one = keycodeFor(x, 0x31);
    ASSERT_NE(one, 0);
    ASSERT_EQ(x.grabs.size(), 4u);
    const std::uint16_t masks[] = {0x05, 0x07, 0x15, 0x17};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x.grabs[i].mods, masks[i]);
        EXPECT_EQ(x.grabs[i].code, one);
        EXPECT_FALSE(othersCanGrab(masks[i], one)) << masks[i];
    }
    EXPECT_TRUE(othersCanGrab(0x05 | 0x08, one));  // alt as well is not ours

    ASSERT_TRUE(grabHotkey(x, "win+f12"));
    std::uint8_t f12 = keycodeFor(x, 0xFFC9);
    ASSERT_NE(f12, 0);
    const std::uint16_t winMasks[] = {0x40, 0x42, 0x50, 0x52};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x.grabs[i].mods, winMasks[i]);
        EXPECT_EQ(x.grabs[i].code, f12);
        EXPECT_TRUE(othersCanGrab(masks[i], one)) << "still holding " << masks[i];
    }
}

TEST_F(HotkeyGrab, ReportsAKeyTheKeyboardLacksAndGrabsNothing) {
    ASSERT_TRUE(grabHotkey(x, "ctrl+shift+1"));
    x.keysyms.clear();
    x.keysymsPerKeycode = 0;
    auto grabbed = grabHotkey(x, "ctrl+shift+1");
    ASSERT_FALSE(grabbed);
    EXPECT_EQ(grabbed.error().message, "no key on this keyboard for ctrl+shift+1");
    EXPECT_TRUE(x.grabs.empty());
}

TEST_F(HotkeyGrab, FindsTheKeyOfASymbolThatIsShiftedOnThisLayout) {
    // On AZERTY the key of "1" gives "&" unshifted.
    ASSERT_EQ(desktop.run({"setxkbmap", "fr"}).status, 0);
    loadKeyboard(x);
    auto grabbed = grabHotkey(x, "ctrl+shift+1");
    ASSERT_TRUE(grabbed) << grabbed.error().message;
    std::uint8_t code = x.grabs.at(0).code;
    EXPECT_EQ(keysymOf(x, code), xcb_keysym_t(0x26));  // ampersand
    EXPECT_TRUE(keyCarries(x, code, 0x31));
    EXPECT_FALSE(othersCanGrab(0x05, code));
}

using WindowLookup = Session;

TEST_F(WindowLookup, NamesTheTopmostViewableWindowUnderThePoint) {
    using namespace std::string_literals;
    // Class name only, and a UTF-8 title.
    xcb_window_t classed = window(100, 100, 200, 100);
    setText(classed, "WM_CLASS", "STRING", "instance\0Klass\0"s);
    setText(classed, "_NET_WM_NAME", "UTF8_STRING", "Grüße");
    setText(classed, "WM_NAME", "STRING", "ignored");
    // Our own process id, and a title only in another type than STRING.
    xcb_window_t local = window(400, 100, 200, 100);
    std::uint32_t pid = std::uint32_t(::getpid());
    setProperty(local, "_NET_WM_PID", "CARDINAL", 32, &pid, 1);
    setText(local, "WM_CLASS", "STRING", "never\0Used\0"s);
    setText(local, "WM_NAME", "COMPOUND_TEXT", "Compound only");
    // Unmapped, and a window over part of the first one.
    window(700, 100, 200, 100, false);
    xcb_window_t above = window(250, 150, 100, 100);
    setText(above, "WM_NAME", "STRING", "Above\n- App: forged\r\n");
    // STRING is Latin-1; a UTF8_STRING may hold anything.
    xcb_window_t latin1 = window(100, 400, 200, 100);
    setText(latin1, "WM_NAME", "STRING", "Caf\xe9 r\xe9sum\xe9");
    setText(latin1, "WM_CLASS", "STRING", "caf\xe9\0Caf\xe9\0"s);
    xcb_window_t broken = window(400, 400, 200, 100);
    setText(broken, "_NET_WM_NAME", "UTF8_STRING", "bad\xff end");

    // The overlay, when mapped, never counts.
    const std::uint32_t full[] = {0, 0, 1920, 1080};
    xcb_configure_window(x.conn, x.overlay,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         full);
    xcb_map_window(x.conn, x.overlay);
    roundTrip(x.conn);

    std::string comm = testing_support::readFile("/proc/self/comm");
    comm.erase(comm.find_last_not_of('\n') + 1);
    struct Case {
        Point p;
        std::string app, title;
    };
    const Case cases[] = {
        {{150, 150}, "Klass", "Grüße"},
        {{299, 199}, "", "Above - App: forged"},  // one line, whatever it holds
        {{400, 100}, comm, ""},
        {{750, 150}, "", ""},   // unmapped
        {{1000, 900}, "", ""},  // the bare desktop
        {{300, 100}, "", ""},   // just right of the first window
        {{150, 450}, "Café", "Café résumé"},
        {{450, 450}, "", "bad\xEF\xBF\xBD end"},
    };
    for (const Case& c : cases) {
        WindowInfo info = windowAt(x, c.p);
        EXPECT_EQ(info.appName, c.app) << c.p.x << "," << c.p.y;
        EXPECT_EQ(info.title, c.title) << c.p.x << "," << c.p.y;
    }

    // A window manager's stacking list, bottom to top, replaces the tree.
    const xcb_window_t stacking[] = {above, classed};
    setProperty(desktop.root(), "_NET_CLIENT_LIST_STACKING", "WINDOW", 32, stacking, 2);
    EXPECT_EQ(windowAt(x, {299, 199}).appName, "Klass");
    EXPECT_EQ(windowAt(x, {400, 100}).appName, "");  // not in the list
}

// Asks for CLIPBOARD in `target` into `property` of a window of the desktop's
// connection, lets the session answer, and returns the SelectionNotify.
struct Answer {
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string value;
};

class Clipboard : public Session {
protected:
    Answer ask(const std::string& target, const std::string& property) {
        if (requestor == 0) requestor = window(0, 0, 10, 10, false);
        xcb_connection_t* c = desktop.conn();
        xcb_atom_t prop = property.empty() ? xcb_atom_t(XCB_ATOM_NONE) : desktop.atom(property);
        xcb_convert_selection(c, requestor, desktop.atom("CLIPBOARD"), desktop.atom(target),
                              prop, XCB_CURRENT_TIME);
        roundTrip(c);
        settle();  // the SelectionRequest
        Answer answer;
        if (xcb_connection_has_error(x.conn)) {
            ADD_FAILURE() << "the session lost its connection answering " << target;
            return answer;
        }
        while (auto* event = xcb_wait_for_event(c)) {
            bool notify = (event->response_type & ~0x80) == XCB_SELECTION_NOTIFY;
            if (notify) {
                auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                EXPECT_EQ(n->requestor, requestor);
                EXPECT_EQ(n->target, desktop.atom(target));
                answer.property = n->property;
            }
            std::free(event);
            if (notify) break;
        }
        if (answer.property != XCB_ATOM_NONE) {
            Answer taken = take(answer.property);
            taken.property = answer.property;
            return taken;
        }
        return answer;
    }

    // Every event the session has by now, handled as its loop would.
    void settle() {
        roundTrip(x.conn);
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(x.conn)}) handleEvent(x, *event);
        roundTrip(x.conn);
    }

    // Reads the requestor's property and deletes it, as a requestor does.
    Answer take(xcb_atom_t property) {
        xcb_connection_t* c = desktop.conn();
        Answer answer;
        auto* r = xcb_get_property_reply(
            c, xcb_get_property(c, 1, requestor, property, XCB_ATOM_ANY, 0, 1 << 24), nullptr);
        if (!r) return answer;
        answer.type = r->type;
        answer.format = r->format;
        answer.value.assign(static_cast<const char*>(xcb_get_property_value(r)),
                            std::size_t(xcb_get_property_value_length(r)));
        std::free(r);
        return answer;
    }

    // What an INCR transfer into `property` sends after its INCR property
    // was taken: each part once the one before is deleted, until an empty
    // one; `parts` counts those that held bytes.
    std::string rest(xcb_atom_t property, xcb_atom_t type, int& parts) {
        std::string all;
        for (parts = 0; parts < 1000; ++parts) {
            settle();
            Answer part = take(property);
            EXPECT_EQ(part.type, type) << "part " << parts;
            if (part.type != type || part.value.empty()) return all;
            EXPECT_EQ(part.format, 8);
            EXPECT_LE(part.value.size(), std::size_t(1) << 20);
            all += part.value;
        }
        ADD_FAILURE() << "the transfer never ended";
        return all;
    }

    // A file that passes for a PNG: its signature, then `size` bytes that
    // no two places of share a pattern.
    std::string writePicture(const std::string& name, std::size_t size) {
        std::string bytes = "\x89PNG\r\n\x1a\n";
        std::uint32_t state = 7;
        for (std::size_t i = 0; i < size; ++i) {
            state = state * 1664525u + 1013904223u;
            bytes += char(state >> 24);
        }
        testing_support::writeFile(files / name, bytes);
        return bytes;
    }

    std::vector<xcb_atom_t> targets() {
        Answer answer = ask("TARGETS", "PEEKAROO_PASTE");
        EXPECT_EQ(answer.type, desktop.atom("ATOM"));
        EXPECT_EQ(answer.format, 32);
        std::vector<xcb_atom_t> atoms(answer.value.size() / 4);
        std::memcpy(atoms.data(), answer.value.data(), atoms.size() * 4);
        return atoms;
    }

    std::vector<xcb_atom_t> atoms(std::initializer_list<const char*> names) {
        std::vector<xcb_atom_t> all;
        for (const char* name : names) all.push_back(desktop.atom(name));
        return all;
    }

    testing_support::TempDir files;
    xcb_window_t requestor = 0;
};

TEST_F(Clipboard, AnswersEveryTextTargetAndThePictureAndRefusesOthers) {
    const std::string text = "peekaroo: /home/zoë/.peekaroos/2025-03-07-142501/shot.md";
    const std::string picture = writePicture("crop.png", 5000);
    setClipboard(x, {text, files / "crop.png"});

    // UTF-8 bytes for every text target, STRING too, unconverted.
    const struct {
        const char* target;
        const char* type;
    } texts[] = {{"UTF8_STRING", "UTF8_STRING"},
                 {"STRING", "STRING"},
                 {"TEXT", "UTF8_STRING"},
                 {"text/plain", "text/plain"},
                 {"text/plain;charset=utf-8", "text/plain;charset=utf-8"}};
    for (const auto& t : texts) {
        Answer answer = ask(t.target, "PEEKAROO_PASTE");
        EXPECT_EQ(answer.property, desktop.atom("PEEKAROO_PASTE")) << t.target;
        EXPECT_EQ(answer.type, desktop.atom(t.type)) << t.target;
        EXPECT_EQ(answer.format, 8) << t.target;
        EXPECT_EQ(answer.value, text) << t.target;
    }
    // Old clients name no property: the answer goes where the target says.
    Answer string = ask("STRING", "");
    EXPECT_EQ(string.property, desktop.atom("STRING"));
    EXPECT_EQ(string.value, text);

    EXPECT_EQ(targets(), atoms({"TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain",
                                "text/plain;charset=utf-8", "image/png"}));
    Answer png = ask("image/png", "PEEKAROO_PASTE");
    EXPECT_EQ(png.type, desktop.atom("image/png"));
    EXPECT_EQ(png.format, 8);
    EXPECT_EQ(png.value, picture);
    EXPECT_EQ(ask("text/html", "PEEKAROO_PASTE").property, xcb_atom_t(XCB_ATOM_NONE));

    // No picture where the close-up was (deleted, no PNG, a link to one):
    // neither offered nor served, and the text still is.
    const auto textTargets = atoms(
        {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"});
    writePicture("elsewhere.png", 100);
    for (const char* what : {"deleted", "no PNG", "a link"}) {
        SCOPED_TRACE(what);
        std::filesystem::remove(files / "crop.png");
        if (what == std::string("no PNG")) testing_support::writeFile(files / "crop.png", "GIF89a");
        if (what == std::string("a link"))
            std::filesystem::create_symlink(files / "elsewhere.png", files / "crop.png");
        EXPECT_EQ(targets(), textTargets);
        EXPECT_EQ(ask("image/png", "PEEKAROO_PASTE").property, xcb_atom_t(XCB_ATOM_NONE));
        EXPECT_EQ(ask("UTF8_STRING", "PEEKAROO_PASTE").value, text);
    }

    // The text alone: no picture offered at all.
    setClipboard(x, {text, ""});
    EXPECT_EQ(targets(), textTargets);
    EXPECT_EQ(ask("image/png", "PEEKAROO_PASTE").property, xcb_atom_t(XCB_ATOM_NONE));
}

TEST_F(Clipboard, SendsWhatOnePropertyCannotHoldInPartsByIncr) {
    const std::string picture = writePicture("crop.png", (std::size_t(7) << 20) / 2);
    // A prefix beyond the largest request the server takes.
    const std::string text(std::size_t(xcb_get_maximum_request_length(x.conn)) * 4 + 1000, 'x');
    setClipboard(x, {text, files / "crop.png"});

    const struct {
        const char* target;
        const std::string& bytes;
        int parts;
    } cases[] = {{"image/png", picture, 4}, {"UTF8_STRING", text, int(text.size() >> 20) + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Answer start = ask(c.target, "PEEKAROO_PASTE");
        ASSERT_EQ(start.type, desktop.atom("INCR"));
        ASSERT_EQ(start.format, 32);
        ASSERT_EQ(start.value.size(), 4u);
        std::uint32_t announced = 0;
        std::memcpy(&announced, start.value.data(), 4);
        EXPECT_EQ(announced, c.bytes.size());
        int parts = 0;
        EXPECT_TRUE(rest(start.property, desktop.atom(c.target), parts) == c.bytes);
        EXPECT_EQ(parts, c.parts);
        // Done: nothing of it kept, and the requestor's window is left alone.
        EXPECT_TRUE(x.transfers.empty());
        ASSERT_EQ(xcb_connection_has_error(x.conn), 0);
    }

    // A requestor that goes mid-transfer ends it.
    Answer start = ask("image/png", "PEEKAROO_PASTE");
    ASSERT_EQ(start.type, desktop.atom("INCR"));
    settle();
    EXPECT_EQ(take(start.property).value.size(), std::size_t(1) << 20);
    xcb_destroy_window(desktop.conn(), requestor);
    roundTrip(desktop.conn());
    requestor = 0;
    settle();
    EXPECT_TRUE(x.transfers.empty());
    EXPECT_EQ(xcb_connection_has_error(x.conn), 0);
}

using Overlay = Session;

// A key or button event as another client could send it to the overlay.
template <class Event>
xcb_generic_event_t event(std::uint8_t type, std::uint8_t detail, bool sent, Point at = {}) {
    Event e{};
    e.response_type = std::uint8_t(type | (sent ? 0x80 : 0));
    e.detail = detail;
    e.root_x = std::int16_t(at.x);
    e.root_y = std::int16_t(at.y);
    static_assert(sizeof e <= sizeof(xcb_generic_event_t));
    xcb_generic_event_t generic{};
    std::memcpy(&generic, &e, sizeof e);
    return generic;
}

TEST_F(Overlay, IgnoresKeysAndButtonsOtherClientsSend) {
    std::uint8_t one = keycodeFor(x, 0x31);
    handleEvent(x, event<xcb_key_press_event_t>(XCB_KEY_PRESS, one, true));
    EXPECT_FALSE(x.active()) << "a sent key started a shot";

    beginShot(x, peekaroo::loadSettings());
    ASSERT_TRUE(x.active());
    handleEvent(x, event<xcb_button_press_event_t>(XCB_BUTTON_PRESS, 1, true, {100, 100}));
    handleEvent(x, event<xcb_motion_notify_event_t>(XCB_MOTION_NOTIFY, 0, true, {300, 300}));
    handleEvent(x, event<xcb_button_release_event_t>(XCB_BUTTON_RELEASE, 1, true, {300, 300}));
    handleEvent(x, event<xcb_button_press_event_t>(XCB_BUTTON_PRESS, 3, true, {300, 300}));
    ASSERT_TRUE(x.active()) << "sent buttons ended the shot";
    EXPECT_FALSE(x.dragging());

    // The same button from the server does start a drag.
    handleEvent(x, event<xcb_button_press_event_t>(XCB_BUTTON_PRESS, 1, false, {100, 100}));
    EXPECT_TRUE(x.dragging());
    cancelShot(x);
}

TEST_F(Overlay, LeavesNoDimmedPictureBehindWhenTheShotEnds) {
    ASSERT_EQ(desktop.run({"xsetroot", "-solid", "#c86432"}).status, 0);
    beginShot(x, peekaroo::loadSettings());
    ASSERT_TRUE(x.active());
    cancelShot(x);
    // Shown again without a shot, the overlay has no picture of its own: a
    // freed backdrop still kept as its background would show up here, and
    // would hold a screen-sized pixmap in the server between shots.
    xcb_map_window(x.conn, x.overlay);
    roundTrip(x.conn);
    EXPECT_EQ(screenPixel(500, 500), (std::array<int, 3>{0xc8, 0x64, 0x32}));
    xcb_unmap_window(x.conn, x.overlay);
    roundTrip(x.conn);
}

TEST_F(Overlay, DrawsAgainWhatAnotherWindowUncovers) {
    ASSERT_EQ(desktop.run({"xsetroot", "-solid", "#c86432"}).status, 0);
    const std::array<int, 3> dimmed{0xc8 * 82 / 100, 0x64 * 82 / 100, 0x32 * 82 / 100};
    auto handlePending = [&] {
        roundTrip(x.conn);
        while (auto* e = xcb_poll_for_event(x.conn)) {
            handleEvent(x, *e);
            std::free(e);
        }
        roundTrip(x.conn);
    };
    beginShot(x, peekaroo::loadSettings());
    ASSERT_TRUE(x.active());
    handlePending();
    EXPECT_EQ(screenPixel(500, 500), dimmed);

    // A white window of another client over the overlay, then gone: the
    // overlay has no background, so only the program can restore the area.
    xcb_connection_t* c = desktop.conn();
    xcb_window_t cover = xcb_generate_id(c);
    const std::uint32_t values[] = {0xFFFFFF, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, cover, desktop.root(), 450, 450, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, cover);
    roundTrip(c);
    EXPECT_EQ(screenPixel(500, 500), (std::array<int, 3>{255, 255, 255}));
    xcb_unmap_window(c, cover);
    roundTrip(c);
    handlePending();
    EXPECT_EQ(screenPixel(500, 500), dimmed);
    cancelShot(x);
}

TEST_F(Overlay, FreezesTheScreenAtTheSizeItHasNow) {
    // xrandr complains about the output, yet the screen takes the size.
    desktop.run({"xrandr", "--fb", "1280x720"});
    ASSERT_TRUE(eventually([&] { return rootNow() == Point{1280, 720}; }));
    beginShot(x, peekaroo::loadSettings());
    ASSERT_TRUE(x.active()) << "no shot on the smaller screen";
    EXPECT_EQ(x.shot->image.rect(), (peekaroo::Rectangle{0, 0, 1280, 720}));
    EXPECT_EQ(monitorRect(x, {100, 100}, x.shot->image.rect()).x1, 1280);
    cancelShot(x);

    desktop.run({"xrandr", "--fb", "1920x1080"});
    ASSERT_TRUE(eventually([&] { return rootNow() == Point{1920, 1080}; }));
    beginShot(x, peekaroo::loadSettings());
    ASSERT_TRUE(x.active());
    EXPECT_EQ(x.shot->image.rect(), (peekaroo::Rectangle{0, 0, 1920, 1080}));
    cancelShot(x);
}

TEST_F(Overlay, FreezesAndDimsEveryPixelAsTheServerHoldsIt) {
    // A pattern that differs from row to row and pixel to pixel, so a band
    // copied to or drawn at the wrong place, or cut short, shows.
    constexpr int width = 1920, height = 1080, rows = 20;
    std::vector<std::uint8_t> pattern(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &pattern[(std::size_t(y) * width + std::size_t(x)) * 4];
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = std::uint8_t((x >> 8) | (y >> 8) << 4);
            p[3] = 0;
        }
    // Drawn on the root again for every case: the overlay's end exposes the
    // root, which then shows its background.
    auto drawPattern = [&] {
        xcb_connection_t* c = desktop.conn();
        xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, desktop.root(), 0, nullptr);
        for (int y = 0; y < height; y += rows)
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, desktop.root(), gc, width, rows, 0,
                          std::int16_t(y), 0, 24, std::uint32_t(width * rows * 4),
                          &pattern[std::size_t(y) * width * 4]);
        xcb_free_gc(c, gc);
        roundTrip(c);
    };

    ASSERT_TRUE(sharedMemoryUsable(x.conn));
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "through shared memory" : "through the socket");
        drawPattern();
        std::optional<SharedRing> ring;
        if (shared) {
            auto made = SharedRing::make(x.conn);
            ASSERT_TRUE(made) << made.error().message;
            ring.emplace(std::move(*made));
        }
        const SharedRing* through = ring ? &*ring : nullptr;
        auto frozen = captureRoot(x, width, height, through);
        ASSERT_TRUE(frozen) << frozen.error().message;
        ASSERT_EQ(frozen->stride, std::size_t(width) * 4);
        for (int y = 0; y < height; ++y)
            ASSERT_EQ(std::memcmp(frozen->row(y), &pattern[std::size_t(y) * width * 4],
                                  frozen->stride),
                      0)
                << "row " << y;

        // A screen larger than the server's is refused with its cause, and
        // the replies still due are not left behind to confuse later requests.
        auto larger = captureRoot(x, width, height + 1, through);
        ASSERT_FALSE(larger);
        EXPECT_EQ(larger.error().message,
                  "the X server did not send the screen: refused with BadMatch (error 8)");
        EXPECT_EQ(rootSize(x), (Point{width, height}));
        EXPECT_TRUE(captureRoot(x, width, height, through));
        ring.reset();

        // The overlay shows every pixel dimmed, whichever way it went.
        x.sharedMemory = shared;
        beginShot(x, peekaroo::loadSettings());
        ASSERT_TRUE(x.active());
        roundTrip(x.conn);
        std::vector<std::uint8_t> shown = desktop.screenImage();
        cancelShot(x);
        // Nothing shared stays with the server once the screen is frozen.
        EXPECT_EQ(desktop.serverMappings("peekaroo"), 0);
        ASSERT_EQ(shown.size(), pattern.size());
        for (std::size_t i = 0; i < shown.size(); i += 4)
            for (std::size_t k = 0; k < 3; ++k)
                ASSERT_EQ(shown[i + k], std::uint8_t(pattern[i + k] * 82 / 100))
                    << "pixel " << (i / 4) % width << "," << (i / 4) / width;
    }
}

// A server that refuses to send the screen (GetImage of a window that has
// no pixels): the user is told the picture failed, and standard error says
// why, through the socket and through shared memory alike.
TEST_F(Overlay, AFreezeTheServerRefusesSaysItsCauseOnStandardError) {
    TempDir home;
    StandIns standIns{"notify-send", "paplay", "pw-play", "aplay"};
    testing_support::ScopedEnv env{{"HOME", home.path()},
                                   {"XDG_CONFIG_HOME", home / ".config"},
                                   {"TMPDIR", home.path()},
                                   {"PATH", standIns.bin() + ":/usr/bin:/bin"}};
    xcb_window_t inputOnly = xcb_generate_id(x.conn);
    xcb_create_window(x.conn, 0, inputOnly, x.root, 0, 0, 640, 480, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_window_t root = x.root;
    struct Restore {
        X11State& state;
        xcb_window_t root;
        ~Restore() { state.root = root; }
    } guard{x, root};
    x.root = inputOnly;
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "through shared memory" : "through the socket");
        x.sharedMemory = shared;
        testing::internal::CaptureStderr();
        beginShot(x, peekaroo::loadSettings());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Peekaroo: could not take the picture: the X server did not send the screen: "
                  "refused with BadMatch (error 8)\n");
        EXPECT_FALSE(x.active());
        EXPECT_TRUE(eventually([&] {
            return standIns.calls().size() == (shared ? 2u : 1u) &&
                   standIns.calls().back() ==
                       testing_support::notifyCall("Peekaroo", "Could not take the picture.");
        }));
    }
}

TEST_F(Overlay, RunningOutOfMemoryEndsTheShotNotTheProgram) {
    TempDir home;
    StandIns standIns{"notify-send", "paplay", "pw-play", "aplay"};
    testing_support::ScopedEnv env{{"HOME", home.path()},
                                   {"XDG_CONFIG_HOME", home / ".config"},
                                   {"TMPDIR", home.path()},
                                   {"PATH", standIns.bin() + ":/usr/bin:/bin"}};
    beginShot(x, peekaroo::loadSettings());
    ASSERT_TRUE(x.active());
    startDrag(x, {100, 100});
    x.shot->current = {300, 200};
    {
        struct Disarm {
            ~Disarm() { refuseFrom = 0; }
        } guard;
        refuseFrom = std::size_t(1) << 20;
        finishShot(x);
    }
    EXPECT_FALSE(x.active());
    EXPECT_TRUE(eventually([&] {
        for (const auto& call : standIns.calls())
            if (call == testing_support::notifyCall("Peekaroo", "Could not take the picture."))
                return true;
        return false;
    }));
}

}  // namespace
}  // namespace x11_testing
