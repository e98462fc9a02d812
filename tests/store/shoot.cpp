/*
 * Takes one shot from settings to delivery. One copy of the settings serves the writing, the
 * reading and the delivery, so a change to the file midway cannot split them.
 */
#include "shoot.hpp"

#include "deliver/deliver.hpp"
#include "settings/settings.hpp"
#include "store/writer.hpp"

namespace store_testing {

bool shoot(const peekaroo::Picture& picture, peekaroo::Rectangle selection,
           peekaroo::WallTime shotTime, std::string_view appName, std::string_view windowTitle,
           std::string_view note,
           const std::function<bool(const peekaroo::ClipboardContent&)>& clipboard) {
    const peekaroo::Settings current = peekaroo::loadSettings();
    auto written = peekaroo::writeShot(
        peekaroo::singleShot(picture, selection, shotTime, appName, windowTitle, note), current);
    // A failed write ends here: the error is told, `clipboard` is not called and the result is
    // false.
    if (!written) {
        peekaroo::tellNotWritten(written.error());
        return false;
    }
    peekaroo::deliverShot(*written, peekaroo::readingOf(*written, picture, current), current,
                          {.clipboard = clipboard, .afterClipboard = {}, .type = {}});
    return true;
}

}  // namespace store_testing
