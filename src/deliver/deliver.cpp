/*
 * Hands a written shot over: clipboard, sound, notice, sweep, text reading and typing, in that
 * order. deliverShot drives these steps and skips a callback in Delivery that is empty. readingOf
 * builds the text job it is given, and openClipboardPicture turns a picture's path into a checked
 * descriptor.
 */
#include "deliver/deliver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>

#include "core/report.hpp"
#include "feedback/feedback.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace peekaroo {

std::string clipboardText(const WrittenShot& shot, const Settings& current) {
    return current.prefix.value_or("peekaroo: ") + shot.textPath;
}

ClipboardContent clipboardContent(const WrittenShot& shot, const Settings& current) {
    ClipboardContent content{clipboardText(shot, current), {}};
    if (!current.clipboardImageOn()) return content;
    // The slash makes this match a whole file name: "a/crop.png" fits, "a/2-crop.png" does not.
    // The first match wins; without one the content carries text alone.
    auto closeUp = std::find_if(shot.pictures.begin(), shot.pictures.end(),
                                [](const auto& path) { return path.ends_with("/crop.png"); });
    if (closeUp != shot.pictures.end()) content.picture = *closeUp;
    return content;
}

std::optional<ClipboardPicture> openClipboardPicture(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // O_NONBLOCK: a FIFO put in its place must not hold the paste up.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status {};
    // fstat looks at the opened descriptor rather than the path, so the file checked here is the
    // one handed over even if the path is replaced meanwhile.
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    constexpr std::array<unsigned char, 8> signature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1A, '\n'};
    std::array<unsigned char, 8> head{};
    if (status.st_size < off_t(head.size()) ||
        std::uint64_t(status.st_size) > clipboardPictureLimit ||
        ::pread(file.get(), head.data(), head.size(), 0) != ssize_t(head.size()) ||
        head != signature)
        return std::nullopt;
    // pread left the file offset at 0, so the descriptor still reads from the start of the
    // picture.
    return ClipboardPicture{std::move(file), std::uint64_t(status.st_size)};
}

TextJob readingOf(const WrittenShot& shot, const Picture& picture, const Settings& current) {
    TextJob job;
    // There must be one more part than places: two places need three parts. Otherwise the job has
    // no pieces, which deliverShot takes as nothing to read.
    if (!current.readTextOn() || shot.parts.size() != shot.places.size() + 1) return job;
    job.shotPath = shot.textPath;
    job.parts = shot.parts;
    try {
        for (const TextPlace& place : shot.places) {
            // One empty area gives up the whole job, because leaving out a single piece would
            // break the count of parts against pieces.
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
    const ClipboardContent content = clipboardContent(shot, current);
    const std::string& text = content.text;
    // This is also false when there is no clipboard callback, so the notices below test
    // to.clipboard again and stay silent in that case.
    const bool copied = to.clipboard && to.clipboard(content);
    if (to.afterClipboard) to.afterClipboard();
    if (current.soundOn()) playTink();
    // The path is the user's only way to the shot when it is not on the
    // clipboard, so that is said whatever the banner setting.
    if (to.clipboard && !copied)
        notify("Peekaroo", "Could not put the path on the clipboard: " + shot.textPath);
    else if (to.clipboard && current.bannerOn())
        notify("Peekaroo", "Copied. Paste it into the chat.", Notice::transient);
    sweep(current);
    // A reading that cannot be handed on is only reported; the shot is already delivered and the
    // typing below still happens.
    if (!reading.pieces.empty()) {
        if (auto handed = readTextLater(std::move(reading)); !handed)
            report(handed.error().message);
    }
    if (to.type) to.type(text);
}

}  // namespace peekaroo
