#include "platform/settings_file.h"

#include <windows.h>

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

class FixedValue final : public ProfileValue {
public:
    explicit FixedValue(const char* text) : text_(text) {}
    const char* text() override { return text_; }

private:
    const char* text_;
};

// Relative on purpose: the file lies under the host's current directory at each access.
const char* speed_settings_file() { return ".\\ini\\PTZ.ini"; }

uint32_t read_profile_uint(const char* section, const char* key, uint32_t fallback,
                           const char* file) {
    return GetPrivateProfileIntA(section, key, static_cast<INT>(fallback), file);
}

WriteResult write_profile_value(const char* section, const char* key, ProfileValue& value,
                                const char* file, uint32_t lockWaitMs) {
    if (section == nullptr || key == nullptr || file == nullptr) return WriteResult::Failed;
    if (!take_turn(lockWaitMs)) return WriteResult::Busy;
    const BOOL written = WritePrivateProfileStringA(section, key, value.text(), file);
    end_turn();
    return written != FALSE ? WriteResult::Written : WriteResult::Failed;
}

bool write_profile_string(const char* section, const char* key, const char* value,
                          const char* file) {
    if (value == nullptr) return false;
    FixedValue fixed(value);
    return write_profile_value(section, key, fixed, file, kWaitForever) == WriteResult::Written;
}

}  // namespace vesk::platform
