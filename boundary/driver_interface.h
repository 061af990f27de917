// Public contract between a host application and the Vesk speed-dome driver.
//
// Load the library (libvesk.so or Vesk.dll), create one driver object per dome with
// FactroyCXDrv, give it its line and address with SetAddress, then hand it command codes
// with PtzControl. Every frame the dome must receive comes back through the host's SendFn.
// Release each object, once, before unloading the library.
//
// This header is self-contained and has no dependency beyond <cstdint>/<stdint.h>.
#ifndef VESK_DRIVER_INTERFACE_H
#define VESK_DRIVER_INTERFACE_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

#if defined(_WIN32)
#  if defined(VESK_BUILDING_LIBRARY)
#    define VESK_API __declspec(dllexport)
#  else
#    define VESK_API __declspec(dllimport)
#  endif
#  define VESK_CALL __cdecl
#else
#  define VESK_API __attribute__((visibility("default")))
#  define VESK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Default serial settings of the domes this driver speaks to. 16 bytes, little-endian,
// no gaps: hosts read it by offset.
#pragma pack(push, 1)
typedef struct ComParam {
    int32_t baudRate;  // 4800
    char parity;       // 'N'
    uint8_t dataBits;  // 8
    uint8_t stopBits;  // 1
    uint8_t extra1;    // 0, host-defined
    int16_t extra2;    // 1, host-defined
    int16_t extra3;    // -1 (0xFFFF), host-defined
    int32_t extra4;    // 0, host-defined
} ComParam;
#pragma pack(pop)

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
// Command codes accepted by PtzDriverInterface::PtzControl.
namespace vesk {
enum CommandCode : uint32_t {
    kUp = 1, kDown = 2, kLeft = 3, kRight = 4,
    kUpLeft = 5, kUpRight = 6, kDownLeft = 7, kDownRight = 8,
    kOneShot = 9,
    kZoomIn = 10, kZoomOut = 11, kFocusNear = 12, kFocusFar = 13, kIrisOpen = 14, kIrisClose = 15,
    kStop = 16,
    kGotoPreset = 25, kAuxiliary = 26, kReset = 27,
    kSetSpeed = 160, kStartTour = 161, kStopTour = 162,
};
// PtzControl results.
enum Status : int32_t { kHandled = 0, kUnhandled = 1, kEmptyTour = 2, kTourNotStarted = 3 };
}  // namespace vesk

// The object a host drives. The ten operations occupy ten table slots in this order on
// every compiler; the tenth is an ordinary member on purpose (a C++ virtual destructor takes
// two slots under the Itanium ABI and one under Microsoft's).
//
// Threads and locks: each object has one re-entrant lock. SetAddress and PtzControl take it;
// SendFn is always called with it held. Release, GetParam, GetModuleInstance and the reserved
// operations take no lock. Any host thread may call any operation, except that Release is
// called once, last, with no other call on that object running or following.
class PtzDriverInterface {
public:
    // Ends the object: stops its tour, stops its repeat worker (waiting at most 1000 ms for
    // each) and frees it. Pointers from GetParam become invalid.
    virtual void Release() = 0;
    // Does nothing.
    virtual void ReservedA() = 0;
    // The library's module handle (POSIX: the library's load base).
    virtual void* GetModuleInstance() = 0;
    // Sets the line number handed back to SendFn (low 16 bits of port) and the dome address
    // (low 16 bits kept, low 8 bits on the wire). Call before the first PtzControl. Returns 0.
    virtual int32_t SetAddress(uint32_t port, uint32_t address, uint32_t reserved) = 0;
    // Return 1, 1 and 0; arguments ignored.
    virtual int32_t ReservedB(uint32_t a, uint32_t b) = 0;
    virtual int32_t ReservedC(uint32_t a, uint32_t b) = 0;
    virtual int32_t ReservedD(uint32_t a, uint32_t b) = 0;
    // Carries out one command (vesk::CommandCode). param may be null for codes that read no
    // parameter (1-16, 27, 162). Codes 25 and 26 read 1 byte, 160 reads 2 (first speed, second
    // speed, percentages), 161 reads 1 + 4 * count bytes (count, then preset, first speed,
    // second speed, dwell seconds per entry). A null or too short block for such a code returns
    // 1 and changes nothing. Returns vesk::Status: 0 handled, 1 unhandled or refused, 2 empty
    // tour list, 3 tour worker not started.
    virtual int32_t PtzControl(uint32_t code, const void* param, uint32_t paramLength) = 0;
    // Type 1: address of the live 16-bit speed word (low byte first speed, high byte second).
    // Type 2: address of the pointer-sized tour thread handle, non-null while a tour runs.
    // Any other type: null. Both addresses are fixed for the object's life. No lock.
    virtual void* GetParam(uint32_t type, uint32_t reserved) = 0;
    // Deleting destructor slot, for hosts that call it directly; use Release instead.
    // Frees the object's storage when bit 0 of flags is set. Returns the object's address.
    virtual void* Destroy(uint32_t flags) = 0;

protected:
    ~PtzDriverInterface() = default;
};
#else
typedef struct PtzDriverInterface PtzDriverInterface;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The host's send function: write count bytes to the line numbered port. mode is 100 when
// PtzControl sends, 0 when the repeat worker re-sends. Called with the object's lock held, on
// host threads and on the library's workers: return promptly and make no call on the same
// object. The bytes are valid only during the call. The result is ignored.
typedef int32_t(VESK_CALL* SendFn)(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes,
                                   uint32_t count, uint32_t mode);

// Creates one driver object for the dome idHigh:idLow and stores it in *slot (which must be
// valid). Returns the same pointer, or null (also stored) when no object could be made.
VESK_API PtzDriverInterface* VESK_CALL FactroyCXDrv(PtzDriverInterface** slot, uint32_t idLow,
                                                    uint32_t idHigh, SendFn send,
                                                    uint32_t reserved);
// Copies the display name (at most 127 bytes and a NUL) into name when it is not null and
// sets *a and *b to 0 when they are not null. Always returns 1.
VESK_API int32_t VESK_CALL GetDrvInfo(char* name, int32_t* a, int32_t* b);
// Always returns 1.
VESK_API int32_t VESK_CALL GetConnectType(void);
// Fills the 16-byte record with 4800 8N1 defaults and returns it. record must not be null.
VESK_API ComParam* VESK_CALL GetDefaultComParam(ComParam* record);
// Always returns 0.
VESK_API int32_t VESK_CALL GetUsertypeParam(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VESK_DRIVER_INTERFACE_H
