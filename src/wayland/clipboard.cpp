// The shot's text as the Wayland selection, served by this process until
// another client takes the clipboard, the compositor goes, or ten minutes
// pass; wl-copy takes over where the compositor offers no data device or
// refuses our selection.
#include "wayland/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <string_view>

#include "core/files.hpp"
#include "core/report.hpp"
#include "core/spawn.hpp"
#include "core/unique_fd.hpp"
#include "wayland/state.hpp"
#include "wayland/wire.hpp"

namespace peekaroo::wayland {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::array<const char*, 5> textTypes = {"text/plain;charset=utf-8", "text/plain",
                                                  "UTF8_STRING", "TEXT", "STRING"};
constexpr std::string_view pictureType = "image/png";
// The close-up goes through the reader's pipe this much at a time.
constexpr std::size_t sendBuffer = 64 * 1024;
// A reader that takes nothing of the picture for this long has hung.
constexpr auto silentFor = std::chrono::seconds(30);

// Writes what the reader's pipe takes now; true while more is to come.
bool sendMore(WlPictureSend& send) {
    while (true) {
        if (send.written == send.buffer.size()) {
            if (send.offset >= send.size) return false;
            std::size_t count = std::size_t(
                std::min<std::uint64_t>(send.buffer.capacity(), send.size - send.offset));
            send.buffer.resize(count);
            ssize_t n;
            do {
                n = ::pread(send.file.get(), send.buffer.data(), count, off_t(send.offset));
            } while (n < 0 && errno == EINTR);
            // Shorter than it was, or unreadable: the reader gets what there was.
            if (n <= 0) return false;
            send.buffer.resize(std::size_t(n));
            send.offset += std::uint64_t(n);
            send.written = 0;
        }
        ssize_t n = ::write(send.out.get(), send.buffer.data() + send.written,
                            send.buffer.size() - send.written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        // A reader that went away only costs this one paste (SIGPIPE is
        // ignored).
        if (n <= 0) return false;
        send.written += std::size_t(n);
        send.until = Steady::now() + silentFor;
    }
}

// Sends what each reader takes now and drops those done, gone or hung.
void sendPictures(WlApp& app) {
    auto& sending = app.clipboard.sending;
    const auto now = Steady::now();
    std::erase_if(sending,
                  [now](WlPictureSend& send) { return !sendMore(send) || send.until <= now; });
}

// Read when a paste asks for it, not at the offer: the run holds no
// picture while it serves, and the file is in the page cache of the shot
// just written. Without one the reader gets nothing.
void startPicture(WlApp& app, UniqueFd out) {
    auto opened = openClipboardPicture(app.clipboard.picture);
    if (!opened) return;
    // The pipe is the reader's: it must not hold the run up while the
    // compositor and other readers wait.
    int flags = ::fcntl(out.get(), F_GETFL);
    if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
    WlPictureSend send;
    send.file = std::move(opened->file);
    send.out = std::move(out);
    send.size = opened->size;
    send.until = Steady::now() + silentFor;
    try {
        send.buffer.reserve(sendBuffer);
        app.clipboard.sending.push_back(std::move(send));
    } catch (const std::bad_alloc&) {
        return;
    }
    sendPictures(app);
}

void answerPaste(WlApp& app, UniqueFd out, bool picture) {
    if (picture) {
        startPicture(app, std::move(out));
        return;
    }
    // A reader that went away only costs this one paste (SIGPIPE is ignored).
    (void)writeAll(out.get(), app.clipboard.text);
}

void handleDataSourceTarget(void*, wl_data_source*, const char*) {}

void handleDataSourceSend(void* data, wl_data_source*, const char* mimeType, std::int32_t fd) {
    if (fd < 0) return;
    UniqueFd out(fd);
    auto* app = static_cast<WlApp*>(data);
    // Any type but the picture's gets the text, as before.
    const bool picture = mimeType && mimeType == pictureType;
    if (!app->clipboard.ready) {
        app->clipboard.pastesWaiting.push_back({std::move(out), picture});
        return;
    }
    answerPaste(*app, std::move(out), picture);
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
    for (const char* type : textTypes) wl_data_source_offer(source, type);
    // Only the shot written after the claim says where the close-up is; a
    // paste of it asked for meanwhile waits like the text's.
    if (app.config.clipboardImageOn()) wl_data_source_offer(source, pictureType.data());
    wl_data_device_set_selection(app.dataDevice.get(), source, app.serial);
}

void dropClaim(WlApp& app) {
    app.clipboard.pastesWaiting.clear();
    app.clipboard.source.reset();
}

ClipboardHolder setClipboard(WlApp& app, const ClipboardContent& content) {
    const std::string& text = content.text;
    app.clipboard.text = text;
    app.clipboard.picture = content.picture;
    app.clipboard.ready = true;
    for (WlWaitingPaste& paste : app.clipboard.pastesWaiting)
        answerPaste(app, std::move(paste.out), paste.picture);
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
    if (!app.clipboard.source && app.clipboard.sending.empty()) return;
    app.clipboard.sourceSpent = !app.clipboard.source;
    // The limit is a deadline on our own wait rather than a timer thread:
    // the same clean return to the caller whichever way serving ends.
    auto deadline = Steady::now() + limit;
    auto& sending = app.clipboard.sending;
    std::vector<pollfd> readers;
    // A picture already asked for is sent whole even once another client
    // has taken the clipboard.
    while (!app.clipboard.sourceSpent || !sending.empty()) {
        sendPictures(app);
        if (app.clipboard.sourceSpent && sending.empty()) return;
        auto until = deadline;
        readers.clear();
        for (const WlPictureSend& send : sending) {
            readers.push_back({send.out.get(), POLLOUT, 0});
            until = std::min(until, send.until);
        }
        Dispatched d = dispatchEvents(app.display.get(), until, readers);
        if (d == Dispatched::broken || (d == Dispatched::timedOut && Steady::now() >= deadline))
            return;
    }
}

}  // namespace peekaroo::wayland
