// Confirmation for the user: desktop notifications through notify-send and
// the built-in sound through the first sound player found.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace peekaroo {

// A transient notice disappears without staying in the desktop's
// notification history.
enum class Notice { kept, transient };

// Every notification carries Peekaroo's own icon and names its desktop
// entry, so desktops group it with Peekaroo and can mute it per program.
void notify(std::string_view title, std::string_view body, Notice kind = Notice::kept);
// The one way a failure reaches the user: a line on standard error,
// "Peekaroo: " and `line` (the notice itself where no line is given; the
// line is where the cause goes), and a notification of `notice` titled
// `title`.
void reportFailure(std::string_view notice, std::string_view line = {},
                   std::string_view title = "Peekaroo");
void playTink();

// Where playTink keeps the sound: one file per user, so one user's file is
// never given to another's player and nobody else can plant what is heard.
std::string soundFilePath();

// The built-in confirmation sound as a complete WAV file.
std::span<const std::uint8_t> tinkSound();

}  // namespace peekaroo
