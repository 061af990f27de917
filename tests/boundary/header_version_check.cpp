// The public header's version is the project's (CMakeLists.txt, passed in by the build): a
// release that forgets the header does not build.
#include "driver_interface.h"

static_assert(VESK_VERSION_MAJOR == VESK_PROJECT_VERSION_MAJOR, "driver_interface.h: major version");
static_assert(VESK_VERSION_MINOR == VESK_PROJECT_VERSION_MINOR, "driver_interface.h: minor version");
static_assert(VESK_VERSION_PATCH == VESK_PROJECT_VERSION_PATCH, "driver_interface.h: patch version");
static_assert(VESK_VERSION_NUMBER == VESK_PROJECT_VERSION_MAJOR * 10000 + VESK_PROJECT_VERSION_MINOR * 100 +
                                  VESK_PROJECT_VERSION_PATCH,
              "driver_interface.h: VESK_VERSION_NUMBER");
