// The shot's text as the Wayland selection, served by this process until
// another client takes the clipboard, the compositor goes, or ten minutes
// pass; wl-copy takes over where the compositor offers no data device or
// refuses our selection.
#include "wayland/clipboard.hpp"

#include <signal.h>

#include <array>
#include <string_view>

#include "core/files.hpp"
#include "core/report.hpp"
#include "core/spawn.hpp"
#include "core/unique_fd.hpp"
#include "wayland/state.hpp"
#include "wayland/wire.hpp"

namespace peekaroo::wayland {
namespace {

constexpr std::array<const char*, 4> mimeTypes = {"text/plain;charset=utf-8", "text/plain",
                                                  "UTF8_STRING", "STRING"};

void handleDataSourceTarget(void*, wl_data_source*, const char*) {}

void handleDataSourceSend(void* data, wl_data_source*, const char*, std::int32_t fd) {
    if (fd < 0) return;
    UniqueFd out(fd);
    auto* app = static_cast<WlApp*>(data);
    if (!app->clipboard.ready) {
        app->clipboard.pastesWaiting.push_back(std::move(out));
        return;
    }
    // A reader that went away only costs this one paste (SIGPIPE is ignored).
    (void)writeAll(out.get(), app->clipboard.text);
}

// Before serving starts this is the compositor refusing the selection
// (mutter does so for a client without the keyboard focus); later, another
// client took the clipboard. Either way the source is spent.
void handleDataSourceCancelled(void* data, wl_data_source*) {
    auto* app = static_cast<WlApp*>(data);
    app->clipboard.sourceSpent = true;
    app->clipboard.source.reset();
}

void handleDataSourceDndDropPerformed(void*, wl_data_source*) {}
void handleDataSourceDndFinished(void*, wl_data_source*) {}
void handleDataSourceAction(void*, wl_data_source*, std::uint32_t) {}

constexpr wl_data_source_listener dataSourceListener = {
    .target = &handleDataSourceTarget,
    .send = &handleDataSourceSend,
    .cancelled = &handleDataSourceCancelled,
    .dnd_drop_performed = &handleDataSourceDndDropPerformed,
    .dnd_finished = &handleDataSourceDndFinished,
    .action = &handleDataSourceAction,
};

void handleDataDeviceDataOffer(void* data, wl_data_device*, wl_data_offer* offer) {
    if (offer) static_cast<WlApp*>(data)->clipboard.offers.emplace_back(offer);
}

void handleDataDeviceEnter(void*, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t,
                           wl_fixed_t, wl_data_offer*) {}
void handleDataDeviceLeave(void*, wl_data_device*) {}
void handleDataDeviceMotion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
void handleDataDeviceDrop(void*, wl_data_device*) {}

// A new selection makes every older offer useless.
void handleDataDeviceSelection(void* data, wl_data_device*, wl_data_offer* offer) {
    auto& offers = static_cast<WlApp*>(data)->clipboard.offers;
    std::erase_if(offers, [offer](const Owned<wl_data_offer>& o) { return o.get() != offer; });
}

}  // namespace

constexpr wl_data_device_listener dataDeviceListener = {
    .data_offer = &handleDataDeviceDataOffer,
    .enter = &handleDataDeviceEnter,
    .leave = &handleDataDeviceLeave,
    .motion = &handleDataDeviceMotion,
    .drop = &handleDataDeviceDrop,
    .selection = &handleDataDeviceSelection,
};

void claimClipboard(WlApp& app) {
    if (!app.dataDeviceManager || !app.dataDevice || app.serial == 0) return;
    app.clipboard.claimed = true;
    wl_data_source* source =
        wl_data_device_manager_create_data_source(app.dataDeviceManager.get());
    if (!source || wl_display_get_error(app.display.get()) != 0) return;
    app.clipboard.source.reset(source);
    app.clipboard.ready = false;
    wl_data_source_add_listener(source, &dataSourceListener, &app);
    for (const char* type : mimeTypes) wl_data_source_offer(source, type);
    wl_data_device_set_selection(app.dataDevice.get(), source, app.serial);
}

void dropClaim(WlApp& app) {
    app.clipboard.pastesWaiting.clear();
    app.clipboard.source.reset();
}

ClipboardHolder setClipboard(WlApp& app, const std::string& text) {
    app.clipboard.text = text;
    app.clipboard.ready = true;
    for (UniqueFd& out : app.clipboard.pastesWaiting) (void)writeAll(out.get(), text);
    app.clipboard.pastesWaiting.clear();
    // A claim refused once is not made again: wl-copy takes over.
    if (!app.clipboard.source && !app.clipboard.claimed) claimClipboard(app);
    if (app.clipboard.source && wl_display_get_error(app.display.get()) == 0) {
        // A refusal arrives as cancelled within this round trip.
        bool answered = bool(roundTrip(app.display.get()));
        if (app.clipboard.source)
            return answered ? ClipboardHolder::ours : ClipboardHolder::oursUnanswered;
    }
    return copyWithTool(app, text) ? ClipboardHolder::tool : ClipboardHolder::nobody;
}

bool copyWithTool(WlApp& app, const std::string& text, std::chrono::milliseconds limit) {
    app.clipboard.source.reset();
    auto program = findProgram("wl-copy");
    if (!program) {
        report("could not put the path on the clipboard, and wl-copy is not installed.");
        return false;
    }
    auto started = startWatchedProgram(*program, {}, text);
    if (!started) return false;
    // wl-copy goes on serving in a child of its own once the selection is
    // set, and only then does the process started here end: its exit code
    // says whether the clipboard holds the text.
    if (started->exitCode.wait_for(limit) == std::future_status::ready)
        return started->exitCode.get() == 0;
    // Still waiting for something (the focus on GNOME): it is not to set
    // the clipboard later, after we said it could not.
    ::kill(started->pid, SIGTERM);
    return false;
}

void serveClipboard(WlApp& app, std::chrono::seconds limit) {
    if (!app.clipboard.source) return;
    app.clipboard.sourceSpent = false;
    // The limit is a deadline on our own wait rather than a timer thread:
    // the same clean return to the caller whichever way serving ends.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!app.clipboard.sourceSpent) {
        if (dispatchEvents(app.display.get(), deadline) != Dispatched::event) return;
    }
}

}  // namespace peekaroo::wayland
