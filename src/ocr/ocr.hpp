// The text of a shot's selection, read with libtesseract after the shot is on
// the clipboard and added to its shot.md.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "render/render.hpp"

namespace peekaroo {

// One picture to read and the line that introduces its text in shot.md.
struct TextPiece {
    Picture selection;  // the selected pixels themselves, at full detail
    std::string heading;
};

// shot.md is rewritten as parts[0], the first piece's text, parts[1], ...,
// the last piece's text, parts.back(): one part more than pieces.
struct TextJob {
    std::vector<TextPiece> pieces;
    std::string shotPath;  // shot.md
    std::vector<std::string> parts;
};

// The line after each text: an agent must not take it for the screen's own.
inline constexpr std::string_view machineReadNote =
    "Read by machine, so it may be wrong: the pictures hold the truth.";

// The section shot.md gets for `text`, "" when there is no text: an empty
// line, the heading, the text in a fence longer than any backtick run in it
// and the note that a machine read it.
std::string textSection(std::string_view text, std::string_view heading);

// Every piece's text put in its place: the whole new shot.md. Empty when no
// piece had any text, so that the file is left as it is.
std::string withTexts(const TextJob& job, const std::vector<std::string>& texts);

// Loads the engine and checks the English data, or says which package to
// install. The library is loaded on first use, not linked: it brings dozens
// of libraries a resident program that never reads would carry for nothing.
// Once loaded it stays until the process ends (its unique C++ symbols and
// OpenSSL underneath it make it impossible to unload), so the program reads
// in a child of its own that ends with the reading.
Result<void> textEngineReady();

// The text in `picture`; gives up after `budget` of the process's CPU time,
// after `clockLimit` (cut to the program's own limit), or when `cancel`
// turns true.
Result<std::string> readPictureText(
    const Picture& picture, std::chrono::milliseconds budget,
    const std::atomic<bool>* cancel = nullptr,
    std::chrono::milliseconds clockLimit = std::chrono::milliseconds::max());

// Starts the reading child while the user drags, so that the engine is
// loaded when the shot's picture comes.
void prepareReading();

// The freeze ended without a shot to read: the child prepared for it ends.
// A reading under way or asked for goes on.
void releaseReading();

// Reads the job's pictures in a child of low priority and replaces its
// shot.md by a whole new one with the text. Fails at once, saying which
// package to install, when the engine or its language data is missing.
// One reading at a time: a new job drops the one under way, whose shot the
// user has moved on from.
Result<void> readTextLater(TextJob job);

// Waits for a reading under way to end (at most its time budget), or drops
// it. To be called before the process ends: the engine's own cleanup at exit
// must not run under a reading.
void finishReading(bool dropUnderWay = false);

// The reading child's whole life, on the socket `fd` from the program: loads
// the engine, says whether it is ready, reads the pictures it is given and
// answers with their texts. Returns the child's exit status.
int serveReading(int fd);

}  // namespace peekaroo
