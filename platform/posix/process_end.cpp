#include "platform/process_end.h"

#include <atomic>

namespace vesk::platform {
namespace {

std::atomic<void (*)()> endWork{nullptr};

// A static object's destructor runs as exit() ends the process (the other threads still run)
// and as the library is unloaded.
struct EndOfProcess {
    EndOfProcess() = default;
    ~EndOfProcess() {
        if (auto* work = endWork.exchange(nullptr)) work();
    }
    EndOfProcess(const EndOfProcess&) = delete;
    EndOfProcess& operator=(const EndOfProcess&) = delete;
};
EndOfProcess endOfProcess;

}  // namespace

bool process_is_ending() { return false; }

void at_process_end(void (*work)()) { endWork.store(work); }

}  // namespace vesk::platform
