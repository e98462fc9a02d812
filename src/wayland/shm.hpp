// Shared-memory buffers the compositor can show.
#pragma once

#include <wayland-client.h>

#include <cstdint>

#include "core/error.hpp"
#include "core/shared_memory.hpp"
#include "wayland/state.hpp"

namespace peekaroo::wayland {

Result<ShmBuffer> makeShmBuffer(wl_shm* shm, int width, int height, int stride,
                                std::uint32_t format);
// The same over memory made beforehand, which must hold height * stride bytes.
Result<ShmBuffer> makeShmBuffer(wl_shm* shm, AnonymousMemory memory, int width, int height,
                                int stride, std::uint32_t format);

}  // namespace peekaroo::wayland
