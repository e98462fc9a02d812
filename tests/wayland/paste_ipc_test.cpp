// Which window pasteInto types into, read from sway's and Hyprland's IPC
// answers as they look (trimmed to the fields that matter).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "wayland/paste.hpp"

namespace peekaroo::wayland {
namespace {

using Json = nlohmann::json;

// Two workspaces; on the visible one a terminal is focused, a foot window
// of the program was used before it, and another foot on a hidden
// workspace longer ago; a floating one was never focused.
const Json swayTree = Json::parse(R"({
  "id": 1, "type": "root", "focus": [3, 2], "nodes": [
    {"id": 2, "type": "output", "name": "X11-1", "focus": [20, 10], "nodes": [
      {"id": 10, "type": "workspace", "focus": [11], "nodes": [
        {"id": 11, "type": "con", "app_id": "foot", "pid": 0, "focused": false, "nodes": []}
      ]},
      {"id": 20, "type": "workspace", "focus": [22, 21, 23], "nodes": [
        {"id": 21, "type": "con", "app_id": "foot", "pid": 0, "focused": false, "nodes": []},
        {"id": 22, "type": "con", "app_id": "kitty", "pid": 0, "focused": true, "nodes": []}
      ], "floating_nodes": [
        {"id": 23, "type": "floating_con", "app_id": "foot", "pid": 0, "nodes": []}
      ]}
    ]},
    {"id": 3, "type": "output", "name": "__i3", "focus": [], "nodes": []}
  ]})");

TEST(PasteIpc, SwayNamesTheFocusedViewAndTheProgramsLastUsedOne) {
    EXPECT_EQ(swayFocusedId(swayTree), "22");
    EXPECT_EQ(swayRecentId(swayTree, "foot"), "21");
    EXPECT_EQ(swayRecentId(swayTree, "kitty"), "22");
    EXPECT_EQ(swayRecentId(swayTree, "code"), std::nullopt);
    // An Xwayland window by its class; nothing focused but a workspace.
    const Json xwayland = Json::parse(R"({"id": 1, "focus": [5], "nodes": [
        {"id": 5, "focused": true, "nodes": []},
        {"id": 6, "window_properties": {"class": "Code", "instance": "code"}, "nodes": []}]})");
    EXPECT_EQ(swayRecentId(xwayland, "code"), "6");
    EXPECT_EQ(swayFocusedId(xwayland), std::nullopt);
    EXPECT_EQ(swayFocusedId(Json::parse("[1, 2]")), std::nullopt);
}

TEST(PasteIpc, HyprlandTakesTheProgramsWindowFocusedLast) {
    const Json clients = Json::parse(R"([
        {"address": "0x1", "class": "kitty", "initialClass": "kitty", "pid": 0, "focusHistoryID": 0},
        {"address": "0x2", "class": "foot", "pid": 0, "focusHistoryID": 4},
        {"address": "0x3", "class": "foot", "pid": 0, "focusHistoryID": 2},
        {"address": "0x4", "class": "", "initialClass": "Foot", "pid": 0}
    ])");
    EXPECT_EQ(hyprlandRecentAddress(clients, "foot"), "0x3");
    EXPECT_EQ(hyprlandRecentAddress(clients, "kitty"), "0x1");
    EXPECT_EQ(hyprlandRecentAddress(clients, "code"), std::nullopt);
    // A window of this very process, known by its executable's name.
    const Json own = Json::array({{{"address", "0x9"},
                                   {"class", "other"},
                                   {"pid", ::getpid()},
                                   {"focusHistoryID", 1}}});
    EXPECT_EQ(hyprlandRecentAddress(own, "wayland_paste_ipc_test"), "0x9");
    EXPECT_EQ(hyprlandRecentAddress(Json::object(), "foot"), std::nullopt);
}

}  // namespace
}  // namespace peekaroo::wayland
