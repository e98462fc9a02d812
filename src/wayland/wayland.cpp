/*
 * Reports on stderr that the Wayland mode is missing and returns 1.
 */
#include "wayland/wayland.hpp"

#include <cstdio>

namespace peekaroo {

int runWayland() {
    std::fputs("Peekaroo: the Wayland mode is not built yet.\n", stderr);
    return 1;
}

}  // namespace peekaroo
