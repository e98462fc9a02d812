// The X11 pieces that talk to the server, driven in-process against a bare
// Xvfb: the hotkey grabs, the window lookup and the clipboard answers.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "settings/settings.hpp"
#include "x11/clipboard.hpp"
#include "x11/finish.hpp"
#include "x11/hotkey.hpp"
#include "x11/overlay.hpp"
#include "x11/session.hpp"

namespace x11_testing {
namespace {

using namespace peekaroo::x11;
using peekaroo::CHandle;

// A session of the program's own on the desktop, prepared as runX11 does.
class Session : public testing::Test {
protected:
    void SetUp() override {
        conn_.reset(xcb_connect(desktop_.display().c_str(), nullptr));
        ASSERT_EQ(xcb_connection_has_error(conn_.get()), 0);
        x_.conn = conn_.get();
        x_.screen = xcb_setup_roots_iterator(xcb_get_setup(x_.conn)).data;
        x_.root = x_.screen->root;
        x_.randrMonitors = monitorsAvailable(x_.conn);
        internAtoms(x_);
        loadKeyboard(x_);
        makeCursor(x_);
        makeOverlay(x_);
        roundTrip(x_.conn);
    }

    // A mapped top-level window made by another client (the desktop's own
    // connection), so that its properties are set from outside.
    xcb_window_t window(int x, int y, int w, int h, bool mapped = true) {
        xcb_connection_t* c = desktop_.conn();
        xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, desktop_.root(), std::int16_t(x),
                          std::int16_t(y), std::uint16_t(w), std::uint16_t(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (mapped) xcb_map_window(c, id);
        roundTrip(c);
        return id;
    }

    void setProperty(xcb_window_t w, const std::string& name, const std::string& type,
                     std::uint8_t format, const void* data, std::uint32_t count) {
        xcb_connection_t* c = desktop_.conn();
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, desktop_.atom(name), desktop_.atom(type),
                            format, count, data);
        roundTrip(c);
    }

    void setText(xcb_window_t w, const std::string& name, const std::string& type,
                 const std::string& text) {
        setProperty(w, name, type, 8, text.data(), std::uint32_t(text.size()));
    }

    // Another client's attempt at the same key grab: refused while we hold it.
    bool othersCanGrab(std::uint16_t mods, std::uint8_t code) {
        xcb_connection_t* c = desktop_.conn();
        auto* error =
            xcb_request_check(c, xcb_grab_key_checked(c, 1, desktop_.root(), mods, code,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool taken = error != nullptr;
        std::free(error);
        if (!taken) xcb_ungrab_key(c, code, desktop_.root(), mods);
        roundTrip(c);
        return !taken;
    }

    Desktop desktop_{{.windowManager = false, .terminal = false}};
    CHandle<xcb_connection_t, xcb_disconnect> conn_;
    x11State x_;
};

using HotkeyGrab = Session;

TEST_F(HotkeyGrab, GrabsTheFourLockVariantsAndDropsThemOnTheNextGrab) {
    ASSERT_TRUE(grabHotkey(x_, "ctrl+shift+1"));
    std::uint8_t one = keycodeFor(x_, 0x31);
    ASSERT_NE(one, 0);
    ASSERT_EQ(x_.grabs.size(), 4u);
    const std::uint16_t masks[] = {0x05, 0x07, 0x15, 0x17};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x_.grabs[i].mods, masks[i]);
        EXPECT_EQ(x_.grabs[i].code, one);
        EXPECT_FALSE(othersCanGrab(masks[i], one)) << masks[i];
    }
    EXPECT_TRUE(othersCanGrab(0x05 | 0x08, one));  // alt as well is not ours

    ASSERT_TRUE(grabHotkey(x_, "win+f12"));
    std::uint8_t f12 = keycodeFor(x_, 0xFFC9);
    ASSERT_NE(f12, 0);
    const std::uint16_t winMasks[] = {0x40, 0x42, 0x50, 0x52};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x_.grabs[i].mods, winMasks[i]);
        EXPECT_EQ(x_.grabs[i].code, f12);
        EXPECT_TRUE(othersCanGrab(masks[i], one)) << "still holding " << masks[i];
    }
}

TEST_F(HotkeyGrab, ReportsAKeyTheKeyboardLacksAndGrabsNothing) {
    ASSERT_TRUE(grabHotkey(x_, "ctrl+shift+1"));
    x_.keysyms.clear();
    x_.keysymsPerKeycode = 0;
    auto grabbed = grabHotkey(x_, "ctrl+shift+1");
    ASSERT_FALSE(grabbed);
    EXPECT_EQ(grabbed.error().message, "no key on this keyboard for ctrl+shift+1");
    EXPECT_TRUE(x_.grabs.empty());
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

    // The overlay, when mapped, never counts.
    const std::uint32_t full[] = {0, 0, 1920, 1080};
    xcb_configure_window(x_.conn, x_.overlay,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         full);
    xcb_map_window(x_.conn, x_.overlay);
    roundTrip(x_.conn);

    std::string comm = testing_support::readFile("/proc/self/comm");
    comm.erase(comm.find_last_not_of('\n') + 1);
    struct Case {
        point p;
        std::string app, title;
    };
    const Case cases[] = {
        {{150, 150}, "Klass", "Grüße"},
        {{299, 199}, "", "Above - App: forged"},  // one line, whatever it holds
        {{400, 100}, comm, ""},
        {{750, 150}, "", ""},   // unmapped
        {{1000, 900}, "", ""},  // the bare desktop
        {{300, 100}, "", ""},   // just right of the first window
    };
    for (const Case& c : cases) {
        windowInfo info = windowAt(x_, c.p);
        EXPECT_EQ(info.appName, c.app) << c.p.x << "," << c.p.y;
        EXPECT_EQ(info.title, c.title) << c.p.x << "," << c.p.y;
    }

    // A window manager's stacking list, bottom to top, replaces the tree.
    const xcb_window_t stacking[] = {above, classed};
    setProperty(desktop_.root(), "_NET_CLIENT_LIST_STACKING", "WINDOW", 32, stacking, 2);
    EXPECT_EQ(windowAt(x_, {299, 199}).appName, "Klass");
    EXPECT_EQ(windowAt(x_, {400, 100}).appName, "");  // not in the list
}

using Clipboard = Session;

// Asks for CLIPBOARD in `target` into `property` of a window of the desktop's
// connection, lets the session answer, and returns the SelectionNotify.
struct Answer {
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string value;
};

TEST_F(Clipboard, AnswersTheThreeTargetsAndRefusesOthers) {
    const std::string text = "peekaroo: /home/zoë/.peekaroos/2025-03-07-142501/shot.md";
    setClipboard(x_, text);
    xcb_window_t requestor = window(0, 0, 10, 10, false);
    xcb_connection_t* c = desktop_.conn();

    auto ask = [&](const std::string& target, const std::string& property) {
        xcb_atom_t prop = property.empty() ? xcb_atom_t(XCB_ATOM_NONE) : desktop_.atom(property);
        xcb_convert_selection(c, requestor, desktop_.atom("CLIPBOARD"), desktop_.atom(target), prop,
                              XCB_CURRENT_TIME);
        xcb_flush(c);
        EXPECT_TRUE(dispatch(x_));  // the SelectionRequest
        Answer answer;
        while (auto* event = xcb_wait_for_event(c)) {
            bool notify = (event->response_type & ~0x80) == XCB_SELECTION_NOTIFY;
            if (notify) {
                auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                EXPECT_EQ(n->requestor, requestor);
                EXPECT_EQ(n->target, desktop_.atom(target));
                answer.property = n->property;
            }
            std::free(event);
            if (notify) break;
        }
        if (answer.property != XCB_ATOM_NONE) {
            auto* r = xcb_get_property_reply(
                c, xcb_get_property(c, 1, requestor, answer.property, XCB_ATOM_ANY, 0, 65536),
                nullptr);
            answer.type = r->type;
            answer.format = r->format;
            answer.value.assign(static_cast<const char*>(xcb_get_property_value(r)),
                                std::size_t(xcb_get_property_value_length(r)));
            std::free(r);
        }
        return answer;
    };

    Answer utf8 = ask("UTF8_STRING", "PEEKAROO_PASTE");
    EXPECT_EQ(utf8.property, desktop_.atom("PEEKAROO_PASTE"));
    EXPECT_EQ(utf8.type, desktop_.atom("UTF8_STRING"));
    EXPECT_EQ(utf8.format, 8);
    EXPECT_EQ(utf8.value, text);

    // Old clients name no property: the answer goes where the target says.
    Answer string = ask("STRING", "");
    EXPECT_EQ(string.property, desktop_.atom("STRING"));
    EXPECT_EQ(string.type, desktop_.atom("STRING"));
    EXPECT_EQ(string.value, text);  // UTF-8 bytes, unconverted

    Answer targets = ask("TARGETS", "PEEKAROO_PASTE");
    EXPECT_EQ(targets.type, desktop_.atom("ATOM"));
    EXPECT_EQ(targets.format, 32);
    ASSERT_EQ(targets.value.size(), 12u);
    xcb_atom_t offered[3];
    std::memcpy(offered, targets.value.data(), 12);
    EXPECT_EQ(offered[0], desktop_.atom("TARGETS"));
    EXPECT_EQ(offered[1], desktop_.atom("UTF8_STRING"));
    EXPECT_EQ(offered[2], desktop_.atom("STRING"));

    Answer refused = ask("text/plain", "PEEKAROO_PASTE");
    EXPECT_EQ(refused.property, xcb_atom_t(XCB_ATOM_NONE));
}

}  // namespace
}  // namespace x11_testing
