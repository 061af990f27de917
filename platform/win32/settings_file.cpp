#include "platform/settings_file.h"

#include <windows.h>

namespace vesk::platform {
namespace {

// The writers of this process take turns, so that each reads the value it writes while it has
// its turn, and so that a writer waits only as long as it chooses for one. The system's profile
// functions order the writers of different processes. A plain flag: it needs no set-up, and
// the turn is tried, never waited for.
LONG gWriterTurn = 0;

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

bool take_turn(uint32_t waitMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (InterlockedCompareExchange(&gWriterTurn, 1, 0) == 0) return true;
        if (waitMs != kWaitForever && GetTickCount() - start >= waitMs) return false;
        Sleep(1);
    }
}

void end_turn() { InterlockedExchange(&gWriterTurn, 0); }

class FixedValue final : public ProfileValue {
public:
    explicit FixedValue(const char* text) : text_(text) {}
    const char* text() override { return text_; }

private:
    const char* text_;
};

}  // namespace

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
