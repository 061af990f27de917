#include "platform/module.h"

#include <dlfcn.h>

namespace vesk::platform {

// The library's load base, the same value dladdr reports for any of its exports.
void* module_handle() {
    static void* const base = [] {
        static const char anchor = 0;
        Dl_info info{};
        return dladdr(&anchor, &info) != 0 ? info.dli_fbase : nullptr;
    }();
    return base;
}

}  // namespace vesk::platform
