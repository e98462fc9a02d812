// The frozen pictures of the screens, taken with wlr-screencopy or, where
// that is missing, the desktop portal (portal.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/picture.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {

Result<void> capture(WlApp& app);
Result<void> captureWithScreencopy(WlApp& app);
// The portal's picture of a screen put into a buffer the compositor can show.
Result<FrozenPicture> freezePicture(WlApp& app, const Picture& picture);
std::optional<Picture> imageFromBuffer(const std::uint8_t* data, std::size_t size, int width,
                                       int height, std::size_t stride, std::uint32_t format,
                                       bool invert);

// Rows in place from the bottom up to the top down.
void flipRows(std::uint8_t* data, std::size_t stride, int height);
// The frozen pixels turned, in place, into a packed RGBA picture over the
// same memory (which must outlive it); the frozen picture is used up.
Picture pictureInPlace(FrozenPicture& frozen);

}  // namespace peekaroo::wayland
