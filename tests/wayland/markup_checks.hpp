// What a marked-up shot must hold, checked the same way on every desktop:
// its pictures against the output's picture from before the run, and the
// notes and headings of its shot.md.
#pragma once

#include <string>
#include <vector>

#include "marked_pictures.hpp"
#include "sway_desktop.hpp"

namespace sway_testing {

constexpr Rgb badgeRed = testing_support::markRed;

using testing_support::Box;
using testing_support::closeUpArea;

// The pixels of a picture, for the shared checks.
testing_support::PixelAt pixelsOf(const Picture& p);

// A written picture against the output's part `area`: bright inside the
// spots, outlined `frame` pixels round each, dimmed outside them when
// `dimmed`; each badge mostly the outline's red with white (its number).
// With `only`, the pixels outside those boxes (in output pixels) are not
// compared: there the desktop may have changed since `output` was taken.
void expectPicture(const std::string& path, const Picture& output, Box area,
                   const std::vector<Box>& spots, const std::vector<int>& numbers, int frame,
                   bool dimmed, const std::vector<Box>& only = {});

// The quoted lines under a heading of shot.md, up to the next heading.
std::vector<std::string> noteUnder(const std::vector<std::string>& text, const std::string& heading);

// How many lines of shot.md are headings.
int headings(const std::vector<std::string>& text);

}  // namespace sway_testing
