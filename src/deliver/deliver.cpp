#include "deliver/deliver.hpp"

#include <new>

#include "core/report.hpp"
#include "feedback/feedback.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace peekaroo {

std::string clipboardText(const WrittenShot& shot, const Settings& current) {
    return current.prefix.value_or("peekaroo: ") + shot.textPath;
}

TextJob readingOf(const WrittenShot& shot, const Picture& picture, const Settings& current) {
    TextJob job;
    if (!current.readTextOn() || shot.parts.size() != shot.places.size() + 1) return job;
    job.shotPath = shot.textPath;
    job.parts = shot.parts;
    try {
        for (const TextPlace& place : shot.places) {
            if (place.area.empty()) return {};
            job.pieces.push_back({picture.part(place.area), place.heading});
        }
    } catch (const std::bad_alloc&) {
        // The shot is whole without its text.
        return {};
    }
    return job;
}

void tellNotWritten(const WriteFailure& failure) {
    reportFailure(failure.notice, failure.why.message);
}

void deliverShot(const WrittenShot& shot, TextJob reading, const Settings& current,
                 const Delivery& to) {
    const std::string text = clipboardText(shot, current);
    const bool copied = to.clipboard && to.clipboard(text);
    if (to.afterClipboard) to.afterClipboard();
    if (current.soundOn()) playTink();
    // The path is the user's only way to the shot when it is not on the
    // clipboard, so that is said whatever the banner setting.
    if (to.clipboard && !copied)
        notify("Peekaroo", "Could not put the path on the clipboard: " + shot.textPath);
    else if (to.clipboard && current.bannerOn())
        notify("Peekaroo", "Copied. Paste it into the chat.", Notice::transient);
    sweep(current);
    if (!reading.pieces.empty()) {
        if (auto handed = readTextLater(std::move(reading)); !handed)
            report(handed.error().message);
    }
    if (to.type) to.type(text);
}

}  // namespace peekaroo
