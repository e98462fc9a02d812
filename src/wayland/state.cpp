// The few things every unit does to the run's shared record: finding a
// screen again, and ending the run.
#include "wayland/state.hpp"

#include <string>
#include <utility>

namespace peekaroo::wayland {

WlScreen* findScreen(WlApp& app, std::uint32_t name) {
    for (auto& screen : app.screens)
        if (screen->name == name) return screen.get();
    return nullptr;
}

void cancelShot(WlApp& app, std::string note) {
    if (app.outcome == RunEnd::going && app.cancelNote.empty()) app.cancelNote = std::move(note);
    app.drag.dragging = false;
    if (app.outcome != RunEnd::failed) app.outcome = RunEnd::cancelled;
}

void failRun(WlApp& app, std::string why) {
    app.outcome = RunEnd::failed;
    app.failure = std::move(why);
}

}  // namespace peekaroo::wayland
