// Confirmation for the user: desktop notifications through notify-send and
// the built-in sound through the first sound player found.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace peekaroo {

void notify(std::string_view title, std::string_view body);
void playTink();

// The built-in confirmation sound as a complete 9746-byte WAV file.
std::span<const std::uint8_t> tinkSound();

}  // namespace peekaroo
