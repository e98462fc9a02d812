#include "store/writer.hpp"

#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "render/render.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace peekaroo {
namespace {

WriteFailure notWritten(const Error& cause) {
    return {"Could not write the peekaroo: " + cause.message,
            withCause("could not write the peekaroo", cause)};
}

WriteFailure picturesNotWritten(const Error& cause) {
    return {"Could not write the pictures.", withCause("could not write the pictures", cause)};
}

// Makes and writes one picture; running out of memory for it is a failure
// like any other, not an exception that would leave the thread it ran on.
Result<void> writePicture(const ShotPicture& picture, const std::string& folder) {
    try {
        // Within what an agent takes, so that every file of the folder can
        // be handed to one as it is.
        auto written = writePNG(picture.make(), joinPath({folder, picture.name}), largestFileBytes);
        if (!written) return std::unexpected(written.error());
        return {};
    } catch (const std::bad_alloc&) {
        return fail("there was not enough memory for " + picture.name);
    }
}

Result<void> writePictures(const ShotContent& content, const std::string& folder) {
    Result<void> first;
    std::jthread beside;
    std::size_t next = 0;
    if (content.firstBeside && !content.pictures.empty()) {
        try {
            beside = std::jthread([&] { first = writePicture(content.pictures.front(), folder); });
            next = 1;
        } catch (const std::system_error&) {
            // Without a thread the first picture is written with the rest.
        }
    }
    Result<void> rest;
    for (std::size_t i = next; rest && i < content.pictures.size(); ++i)
        rest = writePicture(content.pictures[i], folder);
    // Joined here, so that no thread of the writer outlives it: a caller
    // that splits its process next must be the only thread.
    if (beside.joinable()) beside.join();
    if (!first) return first;
    return rest;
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

std::expected<WrittenShot, WriteFailure> writeShot(const ShotContent& content,
                                                   const Settings& current) {
    auto pending = PendingShot::start(current, content.closeUps);
    if (!pending) return std::unexpected(notWritten(pending.error()));
    if (auto written = writePictures(content, pending->path()); !written)
        return std::unexpected(picturesNotWritten(written.error()));

    // The clipboard must never point at a text that is not there, so unlike
    // what follows the shot, this is not best effort. The text names the
    // folder as the shot will be found, so it is written for the name the
    // folder is about to take.
    WrittenShot shot;
    auto folder = pending->keep(content.time, [&](const std::string& named) -> Result<void> {
        shot.parts = content.text(named);
        std::string onDisk;
        for (std::string& part : shot.parts) {
            part = withLineFeeds(part);
            onDisk += part;
        }
        return writeWholeFile(joinPath({pending->path(), "shot.md"}), onDisk, LinkAtPath::refuse);
    });
    if (!folder) return std::unexpected(notWritten(folder.error()));
    shot.folder = *folder;
    shot.textPath = joinPath({*folder, "shot.md"});
    for (const ShotPicture& picture : content.pictures)
        shot.pictures.push_back(joinPath({*folder, picture.name}));
    shot.places = content.places;
    return shot;
}

ShotContent singleShot(const Picture& picture, Rectangle selection, WallTime shotTime,
                       std::string_view appName, std::string_view windowTitle,
                       std::string_view note) {
    // The full picture's size and where the selection lies in it, for the
    // text, which is asked for once the pictures are made.
    struct FullMeasure {
        Rectangle region;
        int width = 0, height = 0;
    };
    auto measure = std::make_shared<FullMeasure>();
    ShotContent content;
    content.time = shotTime;
    content.firstBeside = true;
    content.pictures = {
        {"crop.png", [&picture, selection] { return crop(picture, selection); }},
        {"full.png",
         [&picture, selection, measure] {
             FullPicture whole = full(picture, selection);
             *measure = {whole.region, whole.picture.width, whole.picture.height};
             return std::move(whole.picture);
         }},
    };
    content.text = [measure, shotTime, app = std::string(appName),
                    title = std::string(windowTitle),
                    note = std::string(note)](const std::string& folder) {
        auto parts = shotTextParts(folder, shotTime, app, title, measure->region, measure->width,
                                   measure->height, note);
        return std::vector<std::string>{std::move(parts[0]), std::move(parts[1])};
    };
    // The selected pixels as they are: not the close-up, whose outline and
    // margin would be read too.
    content.places.push_back({selection, std::string(closeUpTextHeading)});
    return content;
}

}  // namespace peekaroo
