// The few things every unit does to the run's shared record: finding a
// screen again, and ending the run.
#include "wayland/state.hpp"

#include <string>
#include <utility>

namespace peekaroo::wayland {

wlScreen* findScreen(wlApp& app, std::uint32_t name) {
    for (auto& screen : app.screens)
        if (screen->name == name) return screen.get();
    return nullptr;
}

void cancelShot(wlApp& app, std::string note) {
    if (app.outcome == runEnd::going && app.cancelNote.empty()) app.cancelNote = std::move(note);
    app.drag.dragging = false;
    if (app.outcome != runEnd::failed) app.outcome = runEnd::cancelled;
}

void failRun(wlApp& app, std::string why) {
    app.outcome = runEnd::failed;
    app.failure = std::move(why);
}

}  // namespace peekaroo::wayland
