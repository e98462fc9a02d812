// sd-bus as the portal uses it, loaded from libsystemd the first time it is
// needed. Only desktops without screencopy ask the portal, and linking the
// library would map it with what it needs (compression, cryptography) into
// every start of the program: libraries to load before the first pixel, and
// resident in the X11 program all day.
#pragma once

#include <systemd/sd-bus.h>

#include "core/error.hpp"

namespace peekaroo::wayland {

struct SdBusLibrary {
    decltype(&::sd_bus_open_user) openUser;
    decltype(&::sd_bus_flush_close_unref) flushCloseUnref;
    decltype(&::sd_bus_call_method) callMethod;
    decltype(&::sd_bus_call) call;
    decltype(&::sd_bus_add_filter) addFilter;
    decltype(&::sd_bus_slot_unref) slotUnref;
    decltype(&::sd_bus_process) process;
    decltype(&::sd_bus_wait) wait;
    decltype(&::sd_bus_error_free) errorFree;
    decltype(&::sd_bus_message_new_method_call) messageNewMethodCall;
    decltype(&::sd_bus_message_append) messageAppend;
    decltype(&::sd_bus_message_ref) messageRef;
    decltype(&::sd_bus_message_unref) messageUnref;
    decltype(&::sd_bus_message_get_type) messageGetType;
    decltype(&::sd_bus_message_get_sender) messageGetSender;
    decltype(&::sd_bus_message_get_path) messageGetPath;
    decltype(&::sd_bus_message_get_signature) messageGetSignature;
    decltype(&::sd_bus_message_rewind) messageRewind;
    decltype(&::sd_bus_message_peek_type) messagePeekType;
    decltype(&::sd_bus_message_skip) messageSkip;
    decltype(&::sd_bus_message_read) messageRead;
    decltype(&::sd_bus_message_enter_container) messageEnterContainer;
    decltype(&::sd_bus_message_exit_container) messageExitContainer;
};

// The library, loaded once for the whole process, or the loader's reason
// why it cannot be had.
Result<const SdBusLibrary*> sdBus();

}  // namespace peekaroo::wayland
