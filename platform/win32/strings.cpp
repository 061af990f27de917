#include "platform/strings.h"

#include <windows.h>

namespace vesk::platform {

// The resource loader picks the language from the thread's user interface language and
// converts to the process's ANSI code page.
void load_string(void* module, uint32_t id, char* buffer, int bufferSize) {
    if (buffer == nullptr || bufferSize <= 0) return;
    LoadStringA(static_cast<HINSTANCE>(module), id, buffer, bufferSize);
}

}  // namespace vesk::platform
