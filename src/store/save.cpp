#include <algorithm>
#include <exception>
#include <new>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/report.hpp"
#include "feedback/feedback.hpp"
#include "ocr/ocr.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace peekaroo {
namespace {

constexpr std::string_view title = "Peekaroo";

// Hands the selection to the reader once the user has the path: the text is
// added to shot.md later. A missing engine or language data is said once a
// shot and leaves the shot as it is.
void readTextAfterwards(const Picture& picture, Rectangle selection, const std::string& textPath,
                        const std::string& written) {
    if (selection.empty()) return;
    constexpr std::string_view regionLine = "\n- Region in full.png";
    std::size_t at = written.find(regionLine);
    if (at == std::string::npos) return;
    std::size_t end = written.find('\n', at + 1);
    end = end == std::string::npos ? written.size() : end + 1;
    textJob job;
    // The selected pixels as they are: not the close-up, whose outline and
    // margin would be read too.
    job.pieces.push_back({picture.part(selection), std::string(closeUpTextHeading)});
    job.shotPath = textPath;
    job.parts = {written.substr(0, end), written.substr(end)};
    if (auto handed = readTextLater(std::move(job)); !handed) report(handed.error().message);
}

// The notification says what failed; the line on standard error says why.
void failed(std::string_view notice, std::string_view line, const Error& cause) {
    report(std::string(line) + ": " + cause.message);
    notify(title, notice);
}

}  // namespace

std::string withLineFeeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

bool saveShot(const Picture& picture, Rectangle selection, wallTime shotTime,
              std::string_view appName, std::string_view windowTitle, std::string_view note,
              const clipboardOperation& setClipboard) {
    auto pending = pendingShot::start();
    if (!pending) {
        failed("Could not write the peekaroo: " + pending.error().message,
               "could not write the peekaroo", pending.error());
        return false;
    }

    // The close-up is made and encoded on a second thread while this one
    // does the larger full picture: PNG encoding is most of a shot's time.
    // Without a thread it follows the full picture, as it would anyway.
    std::string cropPath = joinPath({pending->path(), "crop.png"});
    Result<void> cropWritten;
    // An exception (out of memory for a huge close-up) must not end the
    // process from the second thread: it is passed on to the caller.
    std::exception_ptr cropFailed;
    auto writeCrop = [&] {
        try {
            cropWritten = writePNG(crop(picture, selection), cropPath);
        } catch (...) {
            cropFailed = std::current_exception();
        }
    };
    // Should this thread throw, the worker is joined as it unwinds, before
    // the unfinished shot goes.
    std::jthread cropWorker;
    try {
        cropWorker = std::jthread(writeCrop);
    } catch (...) {
    }

    fullPicture whole = full(picture, selection);
    Result<void> fullWritten = writePNG(whole.picture, joinPath({pending->path(), "full.png"}));
    if (cropWorker.joinable())
        cropWorker.join();
    else if (fullWritten)
        writeCrop();
    if (cropFailed) std::rethrow_exception(cropFailed);
    if (!fullWritten || !cropWritten) {
        failed("Could not write the pictures.", "could not write the pictures",
               !fullWritten ? fullWritten.error() : cropWritten.error());
        return false;
    }

    // The clipboard must never point at a text that is not there, so unlike
    // the steps after it this one is not best effort. The text names the
    // folder as the shot will be found, so it is written for the name the
    // folder is about to take.
    std::string onDisk;
    auto folder = pending->keep(shotTime, [&](const std::string& named) {
        onDisk = withLineFeeds(shotText(named, shotTime, appName, windowTitle, whole.region,
                                        whole.picture.width, whole.picture.height, note));
        return writeWholeFile(joinPath({pending->path(), "shot.md"}), onDisk, linkAtPath::refuse);
    });
    if (!folder) {
        failed("Could not write the peekaroo: " + folder.error().message,
               "could not write the peekaroo", folder.error());
        return false;
    }
    const std::string textPath = joinPath({*folder, "shot.md"});

    settings current = loadSettings();
    const bool copied = setClipboard(current.Prefix.value_or("peekaroo: ") + textPath);
    if (current.soundOn()) playTink();
    // The path is the user's only way to the shot when it is not on the
    // clipboard, so that is said whatever the banner setting.
    if (!copied)
        notify(title, "Could not put the path on the clipboard: " + textPath);
    else if (current.bannerOn())
        notify(title, "Copied. Paste it into the chat.", notice::transient);
    sweep();
    if (current.readTextOn()) {
        try {
            readTextAfterwards(picture, selection, textPath, onDisk);
        } catch (const std::bad_alloc&) {
            // The shot is whole without its text.
        }
    }
    return true;
}

}  // namespace peekaroo
