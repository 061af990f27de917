/*
 * Returns the module handle recorded at attach, null until it is stored.
 */
#include "platform/module.h"

#include "module_handle.h"

namespace vesk::platform {

void* module_handle() { return win32::recordedModule.load(std::memory_order_acquire); }

}  // namespace vesk::platform
