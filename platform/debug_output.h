#ifndef VESK_PLATFORM_DEBUG_OUTPUT_H
#define VESK_PLATFORM_DEBUG_OUTPUT_H

namespace vesk::platform {

// One line for a person to read where the platform keeps programs' diagnostics: the system log
// on POSIX (syslog, "vesk" as its tag), the debugger's output on Windows (OutputDebugString).
void debug_output(const char* line);

}  // namespace vesk::platform

#endif
