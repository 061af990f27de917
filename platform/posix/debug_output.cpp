#include "platform/debug_output.h"

#include <syslog.h>

namespace vesk::platform {

void debug_output(const char* line) {
    // Without openlog: the host's own tag and facility, if it chose any, stay as they are.
    syslog(LOG_USER | LOG_WARNING, "vesk: %s", line);
}

}  // namespace vesk::platform
