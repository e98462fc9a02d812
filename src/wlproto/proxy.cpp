/*
 * Turns libwayland's error state into a request's Result, and guards event decoding by counting
 * the arguments in a message's signature.
 */
#include "wlproto/proxy.hpp"

namespace peekaroo::wlproto {

Result<void> sendResult(wl_display* display, bool made) {
    if (int err = wl_display_get_error(display); err != 0)
        return std::unexpected(systemError("could not send to the compositor", err));
    // A missing proxy without a connection error carries no code of its own, so it is reported as
    // out of memory.
    if (!made) return std::unexpected(systemError("could not send to the compositor", ENOMEM));
    return {};
}

int argumentCount(const wl_message* message) {
    if (!message || !message->signature) return 0;
    int count = 0;
    for (const char* c = message->signature; *c; ++c)
        if (*c != '?' && (*c < '0' || *c > '9')) ++count;
    return count;
}

bool readUnsigned(const wl_message* message, const wl_argument* args, int count,
                  std::uint32_t* out) {
    if (argumentCount(message) < count || (count > 0 && !args)) return false;
    for (int i = 0; i < count; ++i) out[i] = args[i].u;
    return true;
}

}  // namespace peekaroo::wlproto
