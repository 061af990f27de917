/*
 * Sends each line to the attached debugger, prefixed "vesk: " and ended by a newline.
 */
#include "platform/debug_output.h"

#include <windows.h>

namespace vesk::platform {

void debug_output(const char* line) {
    OutputDebugStringA("vesk: ");
    OutputDebugStringA(line);
    OutputDebugStringA("\n");
}

}  // namespace vesk::platform
