/*
 * Resolves the sd-bus functions at run time into one table of typed pointers, through which
 * callers reach the bus. The first sdBus() call runs load(), which opens the library and has
 * find() fill the fields one by one. The outcome, a full table or an error, is then kept and given
 * to later callers.
 */
#include "wayland/sdbus.hpp"

#include <dlfcn.h>

#include <string>

namespace peekaroo::wayland {

namespace {

// F is deduced from the table's field, which gives the looked-up address its type. Nothing checks
// the name against that type, so each name must be paired with its own field.
template <class F>
bool find(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

Result<SdBusLibrary> load() {
    // Kept for the rest of the process: the bus connection lives as long.
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        return fail(why ? why : "libsystemd.so.0 could not be loaded");
    }
    SdBusLibrary l{};
    // The chain stops at the first missing symbol, so the dlerror() text read below is about that
    // one, and a partly filled table is not returned.
    bool all = find(library, "sd_bus_open_user", l.openUser) &&
               find(library, "sd_bus_flush_close_unref", l.flushCloseUnref) &&
               find(library, "sd_bus_call_method", l.callMethod) &&
               find(library, "sd_bus_call", l.call) &&
               find(library, "sd_bus_add_filter", l.addFilter) &&
               find(library, "sd_bus_slot_unref", l.slotUnref) &&
               find(library, "sd_bus_process", l.process) && find(library, "sd_bus_wait", l.wait) &&
               find(library, "sd_bus_error_free", l.errorFree) &&
               find(library, "sd_bus_message_new_method_call", l.messageNewMethodCall) &&
               find(library, "sd_bus_message_append", l.messageAppend) &&
               find(library, "sd_bus_message_ref", l.messageRef) &&
               find(library, "sd_bus_message_unref", l.messageUnref) &&
               find(library, "sd_bus_message_get_type", l.messageGetType) &&
               find(library, "sd_bus_message_get_sender", l.messageGetSender) &&
               find(library, "sd_bus_message_get_path", l.messageGetPath) &&
               find(library, "sd_bus_message_get_signature", l.messageGetSignature) &&
               find(library, "sd_bus_message_rewind", l.messageRewind) &&
               find(library, "sd_bus_message_peek_type", l.messagePeekType) &&
               find(library, "sd_bus_message_skip", l.messageSkip) &&
               find(library, "sd_bus_message_read", l.messageRead) &&
               find(library, "sd_bus_message_enter_container", l.messageEnterContainer) &&
               find(library, "sd_bus_message_exit_container", l.messageExitContainer);
    if (!all) {
        const char* why = ::dlerror();
        return fail(why ? why : "libsystemd.so.0 lacks part of sd-bus");
    }
    return l;
}

}  // namespace

Result<const SdBusLibrary*> sdBus() {
    // Initialised once, even if threads race here. A failure is kept as well, so later calls get
    // the same error without another attempt.
    static const Result<SdBusLibrary> library = load();
    if (!library) return std::unexpected(library.error());
    return &*library;
}

}  // namespace peekaroo::wayland
