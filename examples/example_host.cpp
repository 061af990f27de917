// The smallest host of the library: drives one dome and prints every frame it is handed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "driver_interface.h"

namespace {

// Each frame is flushed as soon as it is printed, because frames also arrive from the dome's
// repeat worker thread while main sleeps.
int32_t VESK_CALL print_frame(PtzDriverInterface*, uint32_t port, uint8_t* bytes, uint32_t count,
                              uint32_t mode) {
    std::printf("line %u %-6s", port, mode == vesk::kDirectMode ? "direct" : "repeat");
    for (uint32_t i = 0; i < count; ++i) std::printf(" %02X", bytes[i]);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main() {
    char name[128] = {};
    GetDrvInfo(name, nullptr, nullptr);
    std::printf("driver: %s\n", name);

    PtzDriverInterface* dome = nullptr;
    // A null result means no dome was made, and the host exits with status 1.
    if (FactroyCXDrv(&dome, 1, 0, &print_frame, 0) == nullptr) return 1;
    dome->SetAddress(1, 1, 0);

    std::printf("-- up for 0.5 s (repeated every 200 ms)\n");
    dome->PtzControl(vesk::kUp, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("-- stop\n");
    dome->PtzControl(vesk::kStop, nullptr, 0);
    std::printf("-- go to preset 3\n");
    const uint8_t preset = 3;
    // The preset number travels as a one-byte block, since a missing or short block is refused.
    dome->PtzControl(vesk::kGotoPreset, &preset, 1);
    dome->PtzControl(vesk::kStop, nullptr, 0);
    // Release ends the repeat worker and, with the host's reference, the object, so dome must not
    // be used after it.
    dome->Release();
    return 0;
}
