// The course of one Wayland run, from connecting to serving the clipboard.
#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "core/lock.hpp"
#include "core/report.hpp"
#include "deliver/deliver.hpp"
#include "feedback/feedback.hpp"
#include "markup/decor.hpp"
#include "markup/typeset.hpp"
#include "ocr/ocr.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "wayland/background.hpp"
#include "wayland/capture.hpp"
#include "wayland/clipboard.hpp"
#include "wayland/connection.hpp"
#include "wayland/input.hpp"
#include "wayland/keyboard.hpp"
#include "wayland/markup.hpp"
#include "wayland/overlay.hpp"
#include "wayland/paste.hpp"
#include "wayland/state.hpp"
#include "wayland/wayland.hpp"
#include "wayland/wire.hpp"

namespace peekaroo::wayland {
namespace {

constexpr const char* everyScreenGone = "every screen went away, so the shot is cancelled";

}  // namespace

const OverlayMode singleShotMode = {
    .composes = true,
    .pointerMoved = singlePointerMoved,
    .button = singleButton,
    .key = singleKey,
    .bufferReleased = singleBufferReleased,
    .resized = singleResized,
    .frameDue = singleFrameDue,
    .showLateFrames = showLateSingle,
    .screenLost = [](WlApp&, WlScreen&) { return false; },
    .betweenEvents = [](WlApp&) {},
    .hasShot = [](WlApp& app) { return settle(app).has_value(); },
    .write = [](WlApp& app) -> std::optional<FinishedShot> {
        const std::optional<Rectangle> selection = settle(app);
        return selection ? finishShot(app, *selection) : std::nullopt;
    },
};

const OverlayMode markedUpMode = {
    .composes = false,
    .pointerMoved = markupMotion,
    .button = markupButton,
    .key = markedUpKey,
    .bufferReleased = markupReleased,
    .resized = markupRedraw,
    .frameDue = markupFrameDue,
    .showLateFrames = showLateMarkup,
    .screenLost = markupScreenLost,
    .betweenEvents = [](WlApp& app) { markupOverlayShown(app, prepareTyping); },
    .hasShot = [](WlApp& app) { return markupHasSpots(app); },
    .write = finishMarkup,
};

}  // namespace peekaroo::wayland

namespace peekaroo {

namespace {

// One run: the person's own shot, or (with `agent`) one an agent asked for,
// whose answer is written there instead of the clipboard.
int runShot(bool markup, AgentShot* agent) {
    using namespace wayland;
    const auto failed = [agent](const std::string& why) {
        if (agent) agent->answer = {AgentAnswer::Kind::failed, {}, why};
    };
    // The person is told why, and an agent that asked is answered with it.
    const auto giveUp = [&failed](const std::string& why, std::string_view title = "Peekaroo") {
        failed(why);
        reportFailure(why, {}, title);
        return 1;
    };
    keepLibraryMessages();

    // Declared first, so that whatever the run made is given back before
    // the connection closes.
    WlApp app;
    app.agent = agent;
    if (markup) {
        beginMarkup(app);
        app.mode = &markedUpMode;
    }
    if (auto connected = connectToCompositor(app); !connected) {
        return giveUp(connected.error().message);
    }

    if (auto written = ensureSettingsFile(); !written)
        reportFailure(written.error().message);
    // Read once: the whole run goes by the same values.
    app.config = loadSettings();
    // Said before the overlay: a drag whose shot cannot be kept is wasted.
    if (auto ready = checkShotFolder(app.config); !ready) {
        return giveUp(ready.error().message);
    }

    // Before the overlay takes the keyboard; nothing is typed for an agent.
    if (!agent) rememberFocus(app);
    // The fonts of an agent's question load while the screen is read: only
    // drawing the line is left for the first paint.
    // Joined on every way out; a jthread that cannot start leaves the
    // fonts to the first paint.
    std::unique_ptr<markup::Typesetter> askedFont;
    std::string askedFontFailure;
    const int askedSize = markup::scaled(markup::noteTextSize, 1);
    std::jthread askedFontOpener;
    if (agent && !markup) {
        try {
            askedFontOpener = std::jthread([&] {
                if (auto font = markup::Typesetter::open(askedSize))
                    askedFont = std::move(*font);
                else
                    askedFontFailure = font.error().message;
            });
        } catch (const std::system_error&) {
        }
    }
    if (auto captured = capture(app); !captured) {
        return giveUp(captured.error().message, "Peekaroo could not take the picture");
    }
    app.removed.clear();
    // Every output may have gone while the pictures were taken.
    if (std::none_of(app.screens.begin(), app.screens.end(),
                     [](const auto& screen) { return screen->frozen.has_value(); }))
        cancelShot(app, everyScreenGone);

    if (askedFontOpener.joinable()) {
        askedFontOpener.join();
        if (askedFont) {
            app.askedFonts.emplace_back(askedSize, std::move(askedFont));
        } else {
            report("the question cannot be drawn: " + askedFontFailure);
            app.askedFontsFailed = true;
        }
    }
    if (app.outcome == RunEnd::going) showOverlay(app);
    // Deleting old shots is no business of the freeze the user waits on: it
    // runs once the overlay is up, while the user starts to drag.
    sweep(app.config);
    // No reading child is started for the drag: the part that serves the
    // clipboard splits off after the shot, and a child of this process
    // would die with the part that returns to the caller. The reading's
    // child is started by the shot itself, after the split.
    bool lost = false;
    while (app.outcome == RunEnd::going) {
        // Each screen's second buffer is made once its overlay shows, so no
        // screen waits for another's memory before it appears.
        prepareSecondBuffers(app);
        if (app.outcome == RunEnd::failed) break;
        app.mode->betweenEvents(app);
        auto deadline = repeatDeadline(app);
        if (auto due = lateFrameDue(app); due && (!deadline || *due < *deadline)) deadline = due;
        if (dispatchEvents(app.display.get(), deadline) == Dispatched::broken) {
            lost = true;
            break;
        }
        repeatKeys(app);
        showLateFrames(app);
        dropClosedOverlays(app);
        app.removed.clear();
    }

    if (app.outcome == RunEnd::failed) {
        hideOverlay(app);
        return giveUp(app.failure);
    }
    // A compositor that goes away under the overlay ends the run as one
    // that went away before it: the user is told why nothing came of the
    // key press, not left with a screen that simply thawed.
    if (lost) {
        const std::string message =
            withCause("the shot is lost", connectionError(app.display.get())).message;
        return giveUp(message);
    }
    if (app.outcome == RunEnd::cancelled) {
        hideOverlay(app);
        if (!app.cancelNote.empty()) report(app.cancelNote);
        return 0;
    }
    // The part that serves the clipboard splits off with one thread only.
    finishReading();
    // The screen thaws as the button comes up: the overlay goes before the
    // shot is written, its buffers with it. The clipboard is offered first,
    // while the overlay still has the focus a compositor may ask for.
    if (!agent && app.mode->hasShot(app)) claimClipboard(app);
    hideOverlay(app);
    releaseOverlayBuffers(app);
    const bool dragged = app.mode->hasShot(app);
    std::optional<FinishedShot> written = app.mode->write(app);
    if (!written && dragged) failed("the shot could not be written");
    if (!written) dropClaim(app);
    app.removed.clear();
    // The frozen screens and the overlay's buffers are hundreds of megabytes
    // at 4K; the process may now serve the clipboard for minutes.
    releaseFrozenScreens(app);
    if (!written) return 0;
    if (agent) {
        // The answer is the agent's; the person's clipboard stays theirs.
        deliverShot(written->files, std::move(written->reading), app.config, {});
        agent->answer = {AgentAnswer::Kind::shot, written->files.folder, {}};
        return 0;
    }
    ClipboardHolder holder = ClipboardHolder::nobody;
    deliverShot(written->files, std::move(written->reading), app.config,
                {.clipboard =
                     [&app, &holder](const ClipboardContent& content) {
                         holder = setClipboard(app, content);
                         return holder != ClipboardHolder::nobody;
                     },
                 // The offer is ours to serve for minutes: the command the
                 // user ran must not wait that long. What follows (the
                 // feedback, the reading's child and thread) belongs to the
                 // part that serves.
                 .afterClipboard =
                     [&app, &holder] {
                         if (holder == ClipboardHolder::ours) moveToBackground(app);
                     },
                 // Typed in the part that serves the clipboard, which answers
                 // pastes in the round trips of the typing, and before the
                 // lock is let go and the command returns: a shot taken next
                 // never runs into the typing, and a script that runs the
                 // command finds the text typed when it returns.
                 .type = [&app](const std::string& text) { pasteAfterShot(app, text); }});
    releaseLock();
    announceServing(app);
    // The text of the shot is read meanwhile; the caller waits for the
    // reading, whose own limit bounds how long the run outlasts the serving.
    serveClipboard(app);
    return 0;
}

}  // namespace

int runWayland(bool markup) {
    return runShot(markup, nullptr);
}

AgentAnswer pointOnWayland(const AgentAsk& ask) {
    // One overlay at a time on the desktop, the person's or an agent's.
    if (!lockSingleInstance("peekaroo-shot.lock")) return {AgentAnswer::Kind::busy, {}, {}};
    AgentShot agent{ask, {}};
    runShot(ask.markup, &agent);
    releaseLock();
    // The answer carries the text read from the selection.
    finishReading();
    return agent.answer;
}

}  // namespace peekaroo
