#include "platform/guarded_call.h"

#include <cxxabi.h>

namespace vesk::platform {

bool run_guarded(GuardedCall call, void* context) {
    try {
        call(context);
        return true;
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being cancelled must go on unwinding
    } catch (...) {
        return false;
    }
}

}  // namespace vesk::platform
