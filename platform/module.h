#ifndef VESK_PLATFORM_MODULE_H
#define VESK_PLATFORM_MODULE_H

namespace vesk::platform {

// The library's module handle, recorded when the library is attached to the process.
void* module_handle();

}  // namespace vesk::platform

#endif
