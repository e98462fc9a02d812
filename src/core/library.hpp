#pragma once

#include <dlfcn.h>

namespace peekaroo {

// Points `function` at `name` in a library opened with dlopen; false when
// the library lacks it. Libraries loaded only when a feature is used take
// their functions this way rather than by linking.
template <class F>
bool findSymbol(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace peekaroo
