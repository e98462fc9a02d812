// A single shot as a front end takes it, for the tests of what a shot writes
// and how it is delivered: the settings read once, the files written, the
// clipboard, the confirmation, the sweep and the reading.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/picture.hpp"
#include "deliver/deliver.hpp"

namespace store_testing {

// True when the shot was written; `clipboard` gets the text and the picture.
bool shoot(const peekaroo::Picture& picture, peekaroo::Rectangle selection,
           peekaroo::WallTime shotTime, std::string_view appName, std::string_view windowTitle,
           std::string_view note,
           const std::function<bool(const peekaroo::ClipboardContent&)>& clipboard);

}  // namespace store_testing
