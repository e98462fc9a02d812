// Believable desktop screens for the benchmarks: a photo-like wallpaper,
// windows with flat panels, gradient title bars and runs of small glyphs,
// and a task bar. Pixel work and PNG size both depend on the content, so
// random noise or one flat colour would measure the wrong thing.
#pragma once

#include <cstdint>
#include <string>

#include "render/render.hpp"

namespace peekaroo_bench {

// An opaque screen of the given size; the same seed gives the same pixels.
// Layout and glyphs grow with the height, as on a scaled high-DPI desktop.
// `grain` adds up to that much to or from every channel of every pixel, as
// a photo behind a translucent terminal does to the whole screen.
peekaroo::Picture screenContent(int width, int height, std::uint32_t seed = 1, int grain = 0);

// The same screen made once per size, seed and grain and kept for the process.
const peekaroo::Picture& cachedScreen(int width, int height, std::uint32_t seed = 1, int grain = 0);

// A selection of width x height in the middle of a screen.
peekaroo::Rectangle centredSelection(const peekaroo::Picture& screen, int width, int height);

// A file path for benchmark output on TMPDIR, else /dev/shm, else /tmp.
std::string scratchPath(const std::string& name);

}  // namespace peekaroo_bench
