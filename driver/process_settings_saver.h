#ifndef VESK_DRIVER_PROCESS_SETTINGS_SAVER_H
#define VESK_DRIVER_PROCESS_SETTINGS_SAVER_H

#include "driver/settings_saver.h"

namespace vesk::driver {

// The one saver of the process, writing the settings file through the platform. Made at the
// first call and never destroyed: a worker may outlive every dome, and the process's end still
// writes through it.
SettingsSaver& process_settings_saver();

// Run by the platform as the process ends: writes what is still waiting on the calling thread.
void write_saves_at_process_end();

}  // namespace vesk::driver

#endif
