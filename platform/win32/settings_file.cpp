#include "platform/settings_file.h"

#include <windows.h>

#include "platform/process_end.h"
#include "platform/profile_value_lists.h"

namespace vesk::platform {
namespace {

// The writers of this process take turns, so that each reads the value it writes while it has
// its turn, and so that a writer waits only as long as it chooses for one. The system's profile
// functions order the writers of different processes. Statically initialised (no handle, nothing
// to free when the library is unloaded); a waiter sleeps until a turn ends or its time is up.
SRWLOCK gTurnGuard = SRWLOCK_INIT;
CONDITION_VARIABLE gTurnEnded = CONDITION_VARIABLE_INIT;
bool gTurnTaken = false;

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

}  // namespace

// Not file-local, as the Windows linker writes only global functions into the PDB.
bool take_turn(uint32_t waitMs) {
    const ULONGLONG start = GetTickCount64();
    AcquireSRWLockExclusive(&gTurnGuard);
    while (gTurnTaken) {
        DWORD left = INFINITE;
        if (waitMs != kWaitForever) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= waitMs) break;
            left = static_cast<DWORD>(waitMs - spent);
        }
        (void)SleepConditionVariableSRW(&gTurnEnded, &gTurnGuard, left, 0);
    }
    const bool taken = !gTurnTaken;
    if (taken) gTurnTaken = true;
    ReleaseSRWLockExclusive(&gTurnGuard);
    return taken;
}

void end_turn() {
    AcquireSRWLockExclusive(&gTurnGuard);
    gTurnTaken = false;
    ReleaseSRWLockExclusive(&gTurnGuard);
    WakeAllConditionVariable(&gTurnEnded);
}

// Relative on purpose: the file lies under the host's current directory at each access.
const char* speed_settings_file() { return ".\\ini\\PTZ.ini"; }

uint32_t read_profile_uint(const char* section, const char* key, uint32_t fallback,
                           const char* file) {
    return GetPrivateProfileIntA(section, key, static_cast<INT>(fallback), file);
}

// A write the system refused for good (a read-only file, a folder it may not write) is told
// apart from one that may succeed later (a full disk).
WriteResult failure_of(DWORD error) {
    if (error == ERROR_PATH_NOT_FOUND) return WriteResult::NoFolder;
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ? WriteResult::Refused
                                                                         : WriteResult::Failed;
}

WriteResult write_profile_values(const char* section, ProfileValues& values, const char* file,
                                 uint32_t lockWaitMs) {
    if (section == nullptr || file == nullptr) return WriteResult::Failed;
    // Once the process ends, its other threads are gone, and with them any turn they held.
    const bool takeTurn = !process_is_ending();
    if (takeTurn && !take_turn(lockWaitMs)) return WriteResult::Busy;
    WriteResult result = WriteResult::Written;
    const std::size_t count = values.collect();
    for (std::size_t i = 0; i < count && result == WriteResult::Written; ++i) {
        if (WritePrivateProfileStringA(section, values.key(i), values.text(i), file) == FALSE)
            result = failure_of(GetLastError());
    }
    if (takeTurn) end_turn();
    return result;
}

WriteResult write_profile_value(const char* section, const char* key, ProfileValue& value,
                                const char* file, uint32_t lockWaitMs) {
    if (key == nullptr) return WriteResult::Failed;
    SingleValue single(key, value);
    return write_profile_values(section, single, file, lockWaitMs);
}

// The system's profile writer rewrites the file in place: it leaves no temporary file.
void remove_leftover_temporary(const char* /*file*/) {}

bool write_profile_string(const char* section, const char* key, const char* value,
                          const char* file) {
    if (value == nullptr) return false;
    FixedValue fixed(value);
    return write_profile_value(section, key, fixed, file, kWaitForever) == WriteResult::Written;
}

}  // namespace vesk::platform
