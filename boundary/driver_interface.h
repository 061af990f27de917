// Public contract between a host application and the Vesk speed-dome driver.
//
// Load the library (libvesk.so or Vesk.dll), create one driver object per dome with
// FactroyCXDrv, give it its line and address with SetAddress, then hand it command codes
// with PtzControl. Every frame the dome must receive comes back through the host's SendFn.
// Release each object, once, before unloading the library.
//
// Installed as <vesk/driver_interface.h>. Self-contained: it needs nothing beyond
// <cstdint>/<stdint.h>, and C code can use the exports and ComParam (the driver object is
// opaque there). The exports and SendFn use the C calling convention (cdecl); the object's
// operations use the compiler's convention for member functions (thiscall on 32-bit Windows).
//
// Threads and locks in one place: every export and operation may be called from any host
// thread, never from inside a SendFn call for the same object. A SendFn may call another
// object only when no send of that object can ever, directly or through the host's own locks,
// wait for this one: each send holds its own object's lock, so two objects whose sends call
// each other deadlock (A's send waits for B's lock while B's send waits for A's). One-way
// calls (a send of A calling B, never the reverse) are safe. Each object has three locks,
// and objects share none:
//   the object lock: re-entrant; taken by SetAddress and by PtzControl for every code (161
//     and 162 included, which let go of it again) and held during every SendFn call, so each
//     of them waits while a send of that object is under way;
//   the tour control lock: taken by codes 161 and 162 and by Release, so that starting and
//     stopping a tour never overlap; never held together with the object lock;
//   the tour list lock (the "tour lock" field below): made for each tour; guards the tour's
//     list, which the tour worker reads under it between visits and 161 swaps under it.
// The information exports take no lock. Code 160 takes the process's settings saver's lock for
// a few instructions only; Release also tries the settings file's lock, which every writer of
// the file shares (see code 160), for a bounded time only.
//
// A SendFn that blocks holds its object's lock for as long: SetAddress and PtzControl on that
// object wait, other objects do not. Release and code 162 wait at most 1000 ms for a worker;
// a worker still inside SendFn then is left to finish that call on its own (no platform can end
// a thread safely while it is inside the host's code or holds the host's locks). It sends
// nothing more once it returns, the object's memory is freed by whichever of the host and the
// worker lets go last, and the library stays loaded for the rest of the process's life.
//
// Workers run on small stacks (128 KiB each, of which the library uses a few KiB), so that
// thousands of domes fit in one process: a SendFn called with mode 0, or during a tour, runs
// there and must not need more than about 100 KiB of stack.
//
// fork(): a child gets copies of the objects but none of their workers, and any lock that
// another thread held at that moment stays held in the child. A child therefore calls no
// operation on those objects, not even Release, and creates no object; it may call the
// information exports, then exec or exit. The parent is unaffected. Every descriptor the
// library opens is close-on-exec. A child forked while a speed change was writing the
// settings file, and that does not exec, holds the file's lock until it exits: the parent's
// speed changes still return at once, and reach the file once the child has exited.
#ifndef VESK_DRIVER_INTERFACE_H
#define VESK_DRIVER_INTERFACE_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

// The version of the library this header belongs to. A host built against it can compare it
// with the DLL's version resource, or check at build time: VESK_VERSION_NUMBER >= 10000 for 1.0.0.
#define VESK_VERSION_MAJOR 1
#define VESK_VERSION_MINOR 0
#define VESK_VERSION_PATCH 0
#define VESK_VERSION_NUMBER \
    (VESK_VERSION_MAJOR * 10000 + VESK_VERSION_MINOR * 100 + VESK_VERSION_PATCH)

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
// no gaps: hosts read it by offset. Filled by GetDefaultComParam.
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

// Command codes accepted by PtzDriverInterface::PtzControl. Directions (1-8), lens commands
// (10-15) and 25-27 are repeated every 200 ms until stop (16) or a later command replaces
// their frames; 9 and 16 are sent once. 160 changes the speed; 161 and 162 start and stop a
// preset tour. C++ hosts have the same values as vesk::CommandCode below.
enum VeskCommandCode {
    VESK_UP = 1,
    VESK_DOWN = 2,
    VESK_LEFT = 3,
    VESK_RIGHT = 4,
    VESK_UP_LEFT = 5,
    VESK_UP_RIGHT = 6,
    VESK_DOWN_LEFT = 7,
    VESK_DOWN_RIGHT = 8,
    VESK_ONE_SHOT = 9,
    VESK_ZOOM_IN = 10,
    VESK_ZOOM_OUT = 11,
    VESK_FOCUS_NEAR = 12,
    VESK_FOCUS_FAR = 13,
    VESK_IRIS_OPEN = 14,
    VESK_IRIS_CLOSE = 15,
    VESK_STOP = 16,
    VESK_GOTO_PRESET = 25,   // reads 1 byte: the preset
    VESK_AUXILIARY = 26,     // reads 1 byte: the auxiliary number
    VESK_RESET = 27,
    VESK_SET_SPEED = 160,    // reads 2 bytes: first and second speed, percent
    VESK_START_TOUR = 161,   // reads 1 + 4 * count bytes: see PtzControl
    VESK_STOP_TOUR = 162
};

// PtzControl results (vesk::Status in C++).
enum VeskStatus {
    VESK_HANDLED = 0,
    VESK_UNHANDLED = 1,          // unknown code, or a missing or short parameter block
    VESK_EMPTY_TOUR = 2,
    VESK_TOUR_NOT_STARTED = 3
};

// The type argument of GetParam (vesk::ParamType in C++).
enum VeskParamType {
    VESK_PARAM_SPEED_WORD = 1,   // the live 16-bit speed word
    VESK_PARAM_TOUR_THREAD = 2   // the pointer-sized tour thread handle
};

// The mode argument of SendFn (vesk::SendMode in C++).
enum VeskSendMode {
    VESK_MODE_REPEAT = 0,    // the repeat worker re-sends the current frames
    VESK_MODE_DIRECT = 100   // PtzControl sends on the caller's thread
};

#ifdef __cplusplus
namespace vesk {
enum CommandCode : uint32_t {
    kUp = VESK_UP, kDown = VESK_DOWN, kLeft = VESK_LEFT, kRight = VESK_RIGHT,
    kUpLeft = VESK_UP_LEFT, kUpRight = VESK_UP_RIGHT, kDownLeft = VESK_DOWN_LEFT,
    kDownRight = VESK_DOWN_RIGHT, kOneShot = VESK_ONE_SHOT,
    kZoomIn = VESK_ZOOM_IN, kZoomOut = VESK_ZOOM_OUT, kFocusNear = VESK_FOCUS_NEAR,
    kFocusFar = VESK_FOCUS_FAR, kIrisOpen = VESK_IRIS_OPEN, kIrisClose = VESK_IRIS_CLOSE,
    kStop = VESK_STOP, kGotoPreset = VESK_GOTO_PRESET, kAuxiliary = VESK_AUXILIARY,
    kReset = VESK_RESET, kSetSpeed = VESK_SET_SPEED, kStartTour = VESK_START_TOUR,
    kStopTour = VESK_STOP_TOUR,
};
enum Status : int32_t {
    kHandled = VESK_HANDLED, kUnhandled = VESK_UNHANDLED, kEmptyTour = VESK_EMPTY_TOUR,
    kTourNotStarted = VESK_TOUR_NOT_STARTED,
};
enum ParamType : uint32_t {
    kSpeedWordParam = VESK_PARAM_SPEED_WORD, kTourThreadParam = VESK_PARAM_TOUR_THREAD,
};
enum SendMode : uint32_t { kRepeatMode = VESK_MODE_REPEAT, kDirectMode = VESK_MODE_DIRECT };
}  // namespace vesk

// The object a host drives. The ten operations occupy ten table slots in this order on
// every compiler; the tenth is an ordinary member on purpose (a C++ virtual destructor takes
// two slots under the Itanium ABI and one under Microsoft's).
//
// Each operation below says what it takes, what it returns and which lock it takes. Any host
// thread may call any operation, but never from inside a SendFn call for the same object, and
// Release is called once, last, with no other call on that object running or following.
class PtzDriverInterface {
public:
    // Ends the object: stops its tour, then its repeat worker, waiting at most 1000 ms for
    // each (so it returns within about 2 s even when both workers are stuck in SendFn; see
    // above for what becomes of them), and frees it. The object and the pointers GetParam gave
    // are invalid afterwards; no SendFn call for it starts after Release returns.
    // A speed still waiting to be saved (see code 160) is written on the caller's thread when
    // the settings file's lock can be had within 200 ms, and otherwise left to the process's
    // saver, which writes it later: it is never dropped. The last object's Release writes every
    // speed still waiting, waiting up to 1000 ms for the file's lock, and lets the saver end;
    // what it could not write stays with the saver and is told in the debug output (the system
    // log on POSIX). It never waits for the saver's thread. Nothing of the object runs after
    // Release returns, except a worker it had to leave to finish (see above).
    // Lock: the tour control lock, not the object lock; it waits for the workers instead.
    virtual void Release() = 0;
    // Does nothing. No lock.
    virtual void ReservedA() = 0;
    // Returns the library's module handle: the DLL's HMODULE on Windows, the library's load
    // base on POSIX; the same for every object. No lock.
    virtual void* GetModuleInstance() = 0;
    // port: any value; its low 16 bits are the line number handed back to SendFn. address:
    // any value; its low 16 bits are kept and its low 8 bits (0-255) go on the wire as the
    // dome address. reserved: ignored. Call before the first PtzControl; it may be repeated.
    // Returns 0. Lock: the object lock (it waits while a SendFn call of this object runs).
    virtual int32_t SetAddress(uint32_t port, uint32_t address, uint32_t reserved) = 0;
    // Arguments ignored; return 1, 1 and 0. No lock.
    virtual int32_t ReservedB(uint32_t a, uint32_t b) = 0;
    virtual int32_t ReservedC(uint32_t a, uint32_t b) = 0;
    virtual int32_t ReservedD(uint32_t a, uint32_t b) = 0;
    // Carries out one command (vesk::CommandCode). param may be null for the codes that read
    // no parameter (1-16, 27, 162); paramLength is the block's size in bytes. Codes 25 and 26
    // read 1 byte (preset, auxiliary number), 160 reads 2 (first speed, second speed, each a
    // percentage 0-100), 161 reads 1 + 4 * count bytes (count, then preset, first speed,
    // second speed, dwell seconds per entry; a new list replaces a running tour's). A null or
    // too short block for such a code returns 1 and changes nothing.
    // Returns vesk::Status: 0 handled, 1 unhandled code or refused block, 2 empty tour list,
    // 3 tour worker not started.
    // Sends: 9, 16, 25, 26 and 27 call SendFn with mode 100 on the caller's thread before they
    // return. 1-8 and 10-15 send nothing on the caller's thread: the repeat worker sends
    // every one of their frames with mode 0, the first right after PtzControl lets go of the
    // object lock, then every 200 ms; it repeats 25-27 the same way after their mode 100 send.
    // Code 160 also saves the speed in ./ini/PTZ.ini below the current directory, after it has
    // let go of the object lock: it records the speed and returns at once, never waiting for
    // the disk, the file's lock (shared by every writer of the file, in every process), another
    // object or a thread. The process's one saver thread writes every recorded speed in one
    // write of the file, at most every 250 ms, and tries a write that fails or finds the lock
    // taken again after 250 ms, then twice as long each time up to 5 s, until it lands. The
    // file always ends with the last speed the host set. See Release for a save still waiting
    // then. A failed write is told in the debug output (the system log on POSIX); 160 still
    // returns 0.
    // Lock: the object lock for every code, first; 161 and 162 then let go of it and take the
    // tour control lock (and, to swap the list, the tour list lock). 162 then waits up to
    // 1000 ms for the tour worker to end.
    virtual int32_t PtzControl(uint32_t code, const void* param, uint32_t paramLength) = 0;
    // kSpeedWordParam (1): address of the live 16-bit speed word (low byte first speed, high
    // byte second); it changes with codes 160 and tour visits, so read it with one 16-bit load.
    // kTourThreadParam (2): address of the pointer-sized tour thread handle, non-null while a
    // tour runs.
    // Any other type: null. reserved: ignored. Both addresses are fixed for the object's life
    // and invalid after Release. No lock.
    virtual void* GetParam(uint32_t type, uint32_t reserved) = 0;
    // Deleting destructor slot, for hosts that call it directly. It does not stop the
    // object's workers, so a host never calls it on an object it created: Release ends one.
    // Frees the object's storage when bit 0 of flags is set. Returns the object's address.
    // No lock.
    virtual void* Destroy(uint32_t flags) = 0;

protected:
    ~PtzDriverInterface() = default;
};
#else
typedef struct PtzDriverInterface PtzDriverInterface;
#endif

// The driver object's fields on Windows, for hosts that read them at fixed offsets (in bytes
// from the object's address). The 32-bit DLL keeps the layout its hosts were built against;
// the 64-bit DLL has the natural layout of the same fields: handles and pointers take 8 bytes
// and are 8-byte aligned, and the lock (a CRITICAL_SECTION) takes 40. The build checks both.
// GetParam gives the addresses of the speed word and the tour thread handle on either.
//
//   field                    32-bit  64-bit   type
//   table pointer                 0       0   pointer to the ten operations
//   header word 0                 4       8   uint32_t, 0
//   device id                     8      16   uint64_t, idHigh:idLow
//   header word 1                16      24   uint16_t, 1
//   header word 2                18      26   uint16_t, 0
//   header word 3                20      28   uint32_t, 0
//   header word 4                24      32   uint32_t, 1
//   extra block                  28      40   pointer, null
//   link word                    32      48   uint32_t, port << 16 | address (low 16 bits each)
//   last command                 36      52   int32_t
//   frame                        40      56   12 bytes
//   frame length                 52      68   uint32_t
//   repeat thread                56      72   thread handle
//   wake event                   60      80   event handle
//   wait time-out                64      88   uint32_t, milliseconds
//   repeat state                 68      92   uint32_t, 0 exit, 1 repeating, 2 idle
//   object lock                  72      96   CRITICAL_SECTION (24 or 40 bytes)
//   speed word                   96     136   uint16_t (GetParam VESK_PARAM_SPEED_WORD)
//   tour list                   100     144   pointer
//   tour count                  104     152   int32_t
//   tour thread                 108     160   thread handle (GetParam VESK_PARAM_TOUR_THREAD)
//   tour stop event             112     168   event handle
//   tour lock                   116     176   pointer to the tour list lock
//   send function               120     184   SendFn

#ifdef __cplusplus
extern "C" {
#endif

// The host's send function: write count bytes to the line numbered port. driver is the
// object as FactroyCXDrv returned it; port is the low 16 bits given to SetAddress; count is
// 12, 11 or 5. mode is VESK_MODE_DIRECT (100) when PtzControl sends, VESK_MODE_REPEAT (0)
// when the repeat worker re-sends.
// Called with the object's lock held, on host threads and on the library's workers, for
// several objects at once: serialise writes per line, return promptly and make no call on
// the same object. The result is ignored. A call that blocks delays its own object only (see
// "A SendFn that blocks" above).
// bytes is the object's own frame buffer, valid only during the call: read or copy it, never
// write to it. The driver re-sends the same buffer for every repeat, so a write (clearing it
// after sending, say) changes what the later repeats of that command send; a changed byte 1,
// the dome address, sends them to another dome.
// A SendFn must not throw or otherwise unwind out of the call (longjmp, a foreign exception):
// keep exceptions inside it. Where the library can, it catches one that escapes and takes it
// as a failed send, letting go of its locks, so later commands on the object work: any C++
// exception on POSIX; on Windows, an exception a language runtime raises through structured
// exception handling (an MSVC C++ throw), but not a 32-bit MinGW C++ throw, which ends the
// process. Faults (an access violation) are never caught.
typedef int32_t(VESK_CALL* SendFn)(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes,
                                   uint32_t count, uint32_t mode);

// Creates one driver object for the dome whose 64-bit id is idHigh:idLow (any value; its
// decimal text is the dome's key in ./ini/PTZ.ini, read now from the current directory) and
// stores it in *slot. send: the host's SendFn, used for every frame of this object.
// reserved: ignored. Returns the same pointer, or null (also stored) when no object could be
// made; a null send makes none. A null slot makes none and returns null. On success the
// object's repeat worker runs. No lock.
VESK_API PtzDriverInterface* VESK_CALL FactroyCXDrv(PtzDriverInterface** slot, uint32_t idLow,
                                                    uint32_t idHigh, SendFn send,
                                                    uint32_t reserved);
// Copies the display name (at most 127 bytes and a NUL) into name, which is null or holds at
// least 128 bytes, and sets *a and *b to 0; null pointers are skipped. Always returns 1.
// On Windows the name is in the thread's user interface language (Simplified or Traditional
// Chinese, otherwise English) and in the process's ANSI code page (GetACP; convert it with
// MultiByteToWideChar(CP_ACP, ...)); on POSIX it is UTF-8, cut only between characters.
// No lock.
VESK_API int32_t VESK_CALL GetDrvInfo(char* name, int32_t* a, int32_t* b);
// The connection kind: always 1 (serial line). No lock.
VESK_API int32_t VESK_CALL GetConnectType(void);
// Fills the 16-byte record with the defaults (4800 bit/s, no parity, 8 data bits, 1 stop bit
// and the extra fields above) and returns it. A null record is left alone and null returned.
// No lock.
VESK_API ComParam* VESK_CALL GetDefaultComParam(ComParam* record);
// Arguments ignored; always returns 0. No lock.
VESK_API int32_t VESK_CALL GetUsertypeParam(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VESK_DRIVER_INTERFACE_H
