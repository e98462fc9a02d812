// Confirmation for the user: desktop notifications through notify-send and
// the built-in sound through the first sound player found.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace peekaroo {

void notify(std::string_view title, std::string_view body);
// A failure the user must hear of: "Peekaroo: " and the message on standard
// error, and the message as the body of a notification titled "Peekaroo".
void reportFailure(std::string_view message);
void playTink();

// The built-in confirmation sound as a complete WAV file.
std::span<const std::uint8_t> tinkSound();

}  // namespace peekaroo
