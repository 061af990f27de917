/* A host as an MSVC user builds it from the zip alone: compiled in clang-cl's MSVC mode with
   no C runtime, linked by lld-link with /SAFESEH against lib\Vesk.lib (load-time imports, no
   GetProcAddress), and run next to the unpacked Vesk.dll. It reads the fields that README.txt
   gives offsets for through those offsets, which the build passes in from README.txt.
   Exit code 0 when every check passes. */
#include "vesk/driver_interface.h"

#if !defined(SPEED_WORD_OFFSET) || !defined(TOUR_THREAD_OFFSET)
#error "build with -DSPEED_WORD_OFFSET=... -DTOUR_THREAD_OFFSET=... as README.txt gives them"
#endif

/* 64-bit Windows has one calling convention for member functions and everything else. */
#if defined(_M_IX86)
#define MEMBER __thiscall
#else
#define MEMBER
#endif

/* Win32 calls declared by hand, with no C runtime or windows.h. dllimport and __stdcall make them
   load-time imports with the system calling convention. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long count,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* The object as a plain C host sees it: a pointer to a table of ten function pointers. Calls go by
   slot position, so this order must match the driver's. */
typedef struct Dome Dome;
typedef struct DomeTable {
    /* On 32-bit x86, MEMBER makes each slot __thiscall, so the Dome pointer travels as the member
       function's this. */
    void(MEMBER* Release)(Dome*);
    void(MEMBER* ReservedA)(Dome*);
    void*(MEMBER* GetModuleInstance)(Dome*);
    int32_t(MEMBER* SetAddress)(Dome*, uint32_t port, uint32_t address, uint32_t reserved);
    int32_t(MEMBER* ReservedB)(Dome*, uint32_t, uint32_t);
    int32_t(MEMBER* ReservedC)(Dome*, uint32_t, uint32_t);
    int32_t(MEMBER* ReservedD)(Dome*, uint32_t, uint32_t);
    int32_t(MEMBER* PtzControl)(Dome*, uint32_t code, const void* param, uint32_t length);
    void*(MEMBER* GetParam)(Dome*, uint32_t type, uint32_t reserved);
    void*(MEMBER* Destroy)(Dome*, uint32_t flags);
} DomeTable;
struct Dome {
    const DomeTable* table;
};

/* Both offsets come from the build, which reads them from README.txt. */
enum { kSpeedWordOffset = SPEED_WORD_OFFSET, kTourThreadOffset = TOUR_THREAD_OFFSET };

/* failures counts failed checks. The sent* values keep only the latest record call, and sends
   counts all calls. */
static int failures;
static uint32_t sentCount, sentMode, sends;
static uint8_t sentAddress;

/* Measures the text by hand, since there is no strlen without a C runtime. The -11 handle is
   standard output. */
static void say(const char* text) {
    unsigned long length = 0, written = 0;
    while (text[length] != '\0') ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

/* Reports the failure and carries on, so one run lists every failed check. */
static void check(int condition, const char* what) {
    if (!condition) {
        ++failures;
        say("msvc_host: FAILED ");
        say(what);
        say("\r\n");
    }
}

/* Reads byte 1 of the frame as the address. The stop check expects 5, the address passed to
   SetAddress. */
static int32_t __cdecl record(PtzDriverInterface* dome, uint32_t port, uint8_t* bytes,
                              uint32_t count, uint32_t mode) {
    (void)dome;
    (void)port;
    sentCount = count;
    sentMode = mode;
    sentAddress = bytes[1];
    ++sends;
    return 0;
}

/* Byte address at offset within the object. volatile makes each read go to memory, so fields the
   driver changes between calls read fresh. */
static const volatile void* field(Dome* dome, int offset) {
    return (const volatile char*)dome + offset;
}

/* Ends with ExitProcess instead of returning. */
void __cdecl host_main(void) {
    char name[128];
    ComParam line;
    PtzDriverInterface* made = 0;
    Dome* dome;
    /* One entry: preset 3 at 50 % / 60 %, dwell 9 s. */
    static const uint8_t tour[5] = {1, 3, 50, 60, 9};

    name[0] = '\0';
    /* Passes null for both outputs. The name must still be written and begin with 'V'. */
    check(GetDrvInfo(name, 0, 0) == 1 && name[0] == 'V', "GetDrvInfo");
    check(GetConnectType() == 1, "GetConnectType");
    check(GetDefaultComParam(&line) == &line && line.baudRate == 4800 && line.parity == 'N',
          "GetDefaultComParam");
    check(GetUsertypeParam(1, 2, 3, 4) == 0, "GetUsertypeParam");

    dome = (Dome*)FactroyCXDrv(&made, 7, 0, &record, 0);
    /* The returned pointer and the one stored through made must be the same object. */
    check(dome != 0 && (void*)dome == (void*)made, "FactroyCXDrv");
    if (dome == 0) ExitProcess(1);
    /* Each GetParam pointer must equal the field at README's offset. The speed word must read
       20046 and the tour thread must read zero before any tour. */
    check(dome->table->GetParam(dome, VESK_PARAM_SPEED_WORD, 0) == field(dome, kSpeedWordOffset), "speed word offset");
    check(*(const volatile uint16_t*)field(dome, kSpeedWordOffset) == 20046, "default speed word");
    check(dome->table->GetParam(dome, VESK_PARAM_TOUR_THREAD, 0) == field(dome, kTourThreadOffset), "tour thread offset");
    check(*(void* const volatile*)field(dome, kTourThreadOffset) == 0, "no tour thread yet");

    check(dome->table->SetAddress(dome, 2, 5, 0) == 0, "SetAddress");
    /* Code 16 is stop. Stop must hand over exactly one 12-byte frame, with mode 100, carrying
       address 5. */
    check(dome->table->PtzControl(dome, 16, 0, 0) == 0, "stop");
    check(sends == 1 && sentCount == 12 && sentMode == 100 && sentAddress == 5, "stop's frames");

    /* One tour entry: preset 3, speeds 50 and 60, dwell 9 s. Code 161 must make the tour thread
       field non-zero, and 162 must clear it by the time it returns. */
    check(dome->table->PtzControl(dome, 161, tour, sizeof tour) == 0, "tour start");
    check(*(void* const volatile*)field(dome, kTourThreadOffset) != 0, "tour thread while touring");
    check(dome->table->PtzControl(dome, 162, 0, 0) == 0, "tour stop");
    check(*(void* const volatile*)field(dome, kTourThreadOffset) == 0, "no tour thread after stop");

    dome->table->Release(dome);
    /* Prints only on success, since check has already reported each failure. */
    say(failures == 0 ? "msvc_host: linked against Vesk.lib, all checks passed\r\n" : "");
    ExitProcess(failures == 0 ? 0 : 1);
}
