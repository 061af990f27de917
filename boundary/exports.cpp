/*
 * Exposes the C-linkage entry points a host loads. One makes a speed dome driver from a device id
 * split into two 32-bit halves and a send function, and stores it in the caller's slot. The others
 * fill a display name from the module's string resource 1, report a fixed connection type and copy
 * a fixed 16-byte default record into the caller's ComParam.
 */
#include <cstring>

#include "boundary/driver_interface.h"
#include "driver/speed_dome_driver.h"
#include "platform/module.h"
#include "platform/strings.h"

namespace {
constexpr int kDisplayNameBufferSize = 128;
constexpr uint8_t kDefaultComParam[16] = {0xC0, 0x12, 0x00, 0x00, 'N',  0x08, 0x01, 0x00,
                                          0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
// GetDefaultComParam copies the table byte for byte, so these checks keep ComParam's size and
// field offsets in line with the table's positions.
static_assert(sizeof(ComParam) == 16);
static_assert(offsetof(ComParam, parity) == 4 && offsetof(ComParam, dataBits) == 5 &&
              offsetof(ComParam, stopBits) == 6 && offsetof(ComParam, extra1) == 7 &&
              offsetof(ComParam, extra2) == 8 && offsetof(ComParam, extra3) == 10 &&
              offsetof(ComParam, extra4) == 12);
}  // namespace

extern "C" {

VESK_API PtzDriverInterface* VESK_CALL FactroyCXDrv(PtzDriverInterface** slot, uint32_t idLow,
                                                    uint32_t idHigh, SendFn send,
                                                    uint32_t /*reserved*/) {
    if (slot == nullptr) return nullptr;  // nowhere to report the object: make none
    // idHigh 0x1 with idLow 0x2 gives 0x0000000100000002.
    const uint64_t deviceId = (static_cast<uint64_t>(idHigh) << 32) | idLow;
    // Without a send function every command would crash the host: refuse as for no memory.
    PtzDriverInterface* driver =
        send != nullptr ? vesk::driver::SpeedDomeDriver::create(deviceId, send) : nullptr;
    *slot = driver;
    return driver;
}

VESK_API int32_t VESK_CALL GetDrvInfo(char* name, int32_t* a, int32_t* b) {
    if (name != nullptr)
        vesk::platform::load_string(vesk::platform::module_handle(), 1, name, kDisplayNameBufferSize);
    if (a != nullptr) *a = 0;
    if (b != nullptr) *b = 0;
    return 1;
}

VESK_API int32_t VESK_CALL GetConnectType(void) { return 1; }

VESK_API ComParam* VESK_CALL GetDefaultComParam(ComParam* record) {
    if (record != nullptr) std::memcpy(record, kDefaultComParam, sizeof kDefaultComParam);
    return record;
}

VESK_API int32_t VESK_CALL GetUsertypeParam(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

}  // extern "C"
