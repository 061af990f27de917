// A second host process for the settings-file tests, run as another user: sets one dome's
// speeds through the exports and releases it, which writes a save still pending; exits 0 when
// the speed change was handled.
//   settings_file_child DEVICE_ID FIRST_SPEED SECOND_SPEED

#include <cstdint>
#include <cstdlib>

#include "driver_interface.h"

namespace {

int32_t VESK_CALL ignore_send(PtzDriverInterface*, uint32_t, uint8_t*, uint32_t, uint32_t) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const uint64_t deviceId = std::strtoull(argv[1], nullptr, 10);
    const uint8_t speeds[2] = {static_cast<uint8_t>(std::atoi(argv[2])),
                               static_cast<uint8_t>(std::atoi(argv[3]))};
    PtzDriverInterface* dome = nullptr;
    FactroyCXDrv(&dome, static_cast<uint32_t>(deviceId), static_cast<uint32_t>(deviceId >> 32),
                 &ignore_send, 0);
    if (dome == nullptr) return 3;
    const int32_t result = dome->PtzControl(vesk::kSetSpeed, speeds, 2);
    dome->Release();  // writes a save still pending
    return result == vesk::kHandled ? 0 : 4;
}
