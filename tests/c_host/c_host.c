/* A host written in C, as one built with another compiler would be: it knows the library
   only by the C part of the public header, its exports and the layout of the driver object's
   table, which it declares itself. It loads Vesk.dll at run time, drives one dome and checks every byte it is handed
   and the settings file that the system's profile functions wrote.

   c_host            runs the checks; exit code 0 when all pass.
   c_host --name     prints the display name's bytes in hex (for the language checks). */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "driver_interface.h"

/* The driver object as the host sees it: a pointer to ten slots, called with thiscall (64-bit
   Windows has one calling convention, which takes the object first like any argument). The
   header leaves the object opaque in C; this host completes it with the table it declares. */
typedef PtzDriverInterface Dome;
/* GCC accepts thiscall on plain function pointer types and only warns under -Wpedantic. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
typedef struct DomeTable {
    /* The ten slots must stay in this order, since the host calls each function by its position in
       the library's table; a slot out of place calls the wrong function with the wrong arguments. */
    void(__thiscall* Release)(Dome*);
    void(__thiscall* ReservedA)(Dome*);
    void*(__thiscall* GetModuleInstance)(Dome*);
    int32_t(__thiscall* SetAddress)(Dome*, uint32_t port, uint32_t address, uint32_t reserved);
    int32_t(__thiscall* ReservedB)(Dome*, uint32_t, uint32_t);
    int32_t(__thiscall* ReservedC)(Dome*, uint32_t, uint32_t);
    int32_t(__thiscall* ReservedD)(Dome*, uint32_t, uint32_t);
    int32_t(__thiscall* PtzControl)(Dome*, uint32_t code, const void* param, uint32_t length);
    void*(__thiscall* GetParam)(Dome*, uint32_t type, uint32_t reserved);
    void*(__thiscall* Destroy)(Dome*, uint32_t flags);
} DomeTable;
#pragma GCC diagnostic pop
/* Completing the opaque type with one table pointer is what lets `dome->table->X(dome, ...)` make
   the library's virtual calls by hand, passing the object first. */
struct PtzDriverInterface {
    const DomeTable* table;
};

/* The factory both returns the object and writes it through `slot`; the two id halves form one
   key, high half times 2^32 plus low half. */
typedef Dome*(__cdecl* FactroyCXDrvFn)(Dome** slot, uint32_t idLow, uint32_t idHigh, SendFn send,
                                       uint32_t reserved);
typedef int32_t(__cdecl* GetDrvInfoFn)(char* name, int32_t* a, int32_t* b);
typedef int32_t(__cdecl* GetConnectTypeFn)(void);
typedef void*(__cdecl* GetDefaultComParamFn)(void* record);
typedef int32_t(__cdecl* GetUsertypeParamFn)(uint32_t, uint32_t, uint32_t, uint32_t);

/* Offsets inside the object that hosts read directly, as driver_interface.h lists them. */
#ifdef _WIN64
enum { kSpeedWordOffset = 136, kTourThreadOffset = 160 };
#else
/* Checks later compare these offsets with the addresses GetParam returns, so a change in the
   object's layout fails there. */
enum { kSpeedWordOffset = 96, kTourThreadOffset = 108 };
#endif

/* ---- checks ---------------------------------------------------------------------------- */

static int failures;

/* A failed condition is counted and printed but does not stop the run, so one run reports every
   failure; main turns the count into the exit code. */
#define CHECK(condition)                                                               \
    do {                                                                               \
        if (!(condition)) {                                                            \
            ++failures;                                                                \
            printf("FAILED line %d: %s\n", __LINE__, #condition);                     \
        }                                                                              \
    } while (0)

/* Prints each byte as two hex digits after the label, used when a wait for a frame times out. */
static void print_bytes(const char* label, const uint8_t* bytes, size_t count) {
    size_t i;
    printf("  %s:", label);
    for (i = 0; i < count; ++i) printf(" %02X", bytes[i]);
    printf("\n");
}

/* ---- the host's send function: records every call --------------------------------------- */

typedef struct Send {
    /* Fields hold what one call to the send function received; only the first 16 bytes of a frame
       are kept. */
    Dome* dome;
    uint32_t port;
    uint32_t count;
    uint32_t mode;
    /* The calling thread's id tells a direct send made from the host's call apart from one made by
       a worker. */
    DWORD thread;
    uint8_t bytes[16];
} Send;

/* Calls past this many go to droppedSends instead, and the last check of drive_a_dome requires
   that none did. */
enum { kMaxSends = 4096 };
static Send sends[kMaxSends];
/* Read and written only under sendLock, since sends arrive from the host thread and from worker
   threads at once. */
static volatile LONG sendCount;
static volatile LONG droppedSends;
static CRITICAL_SECTION sendLock;

/* Records the call and always returns 0; it runs on whichever thread the library sends from, so
   every write is inside the lock. */
static int32_t __cdecl on_send(Dome* dome, uint32_t port, uint8_t* bytes, uint32_t count,
                               uint32_t mode) {
    EnterCriticalSection(&sendLock);
    if (sendCount < kMaxSends) {
        Send* s = &sends[sendCount];
        s->dome = dome;
        s->port = port;
        s->count = count;
        s->mode = mode;
        s->thread = GetCurrentThreadId();
        /* The copy is clamped to the 16-byte buffer, so a longer frame is cut rather than
           overflowing it. */
        memcpy(s->bytes, bytes, count <= sizeof s->bytes ? count : sizeof s->bytes);
        ++sendCount;
    } else {
        ++droppedSends;
    }
    LeaveCriticalSection(&sendLock);
    return 0;
}

/* Callers take this mark just before a command, so a later wait looks only at calls made after it. */
static LONG sends_so_far(void) {
    LONG n;
    EnterCriticalSection(&sendLock);
    n = sendCount;
    LeaveCriticalSection(&sendLock);
    return n;
}

static int same_frame(const Send* s, const uint8_t* expected, uint32_t count) {
    return s->count == count && memcmp(s->bytes, expected, count) == 0;
}

/* Waits (bounded) until at least `wanted` calls since `from` carry exactly these bytes with
   this mode; returns the index of the first such call, or -1. */
static LONG wait_for_frame(LONG from, const uint8_t* expected, uint32_t count, uint32_t mode,
                           int wanted) {
    /* Bound in milliseconds. */
    const DWORD bound = 30000; /* generous: the tests may run under an emulator */
    const DWORD start = GetTickCount();
    for (;;) {
        LONG i;
        LONG first = -1;
        int seen = 0;
        EnterCriticalSection(&sendLock);
        /* Each pass rescans from `from`; the array only grows, so the first match found stays the
           first on later passes. */
        for (i = from; i < sendCount; ++i) {
            if (sends[i].mode == mode && same_frame(&sends[i], expected, count)) {
                if (first < 0) first = i;
                ++seen;
            }
        }
        LeaveCriticalSection(&sendLock);
        if (seen >= wanted) return first;
        /* Unsigned subtraction still gives the elapsed time when the tick count wraps around. */
        if (GetTickCount() - start > bound) {
            printf("  timed out waiting for %d x mode %u", wanted, mode);
            print_bytes("frame", expected, count);
            return -1;
        }
        Sleep(5);
    }
}

/* ---- the library ----------------------------------------------------------------------- */

typedef struct Library {
    HMODULE module;
    FactroyCXDrvFn FactroyCXDrv;
    GetDrvInfoFn GetDrvInfo;
    GetConnectTypeFn GetConnectType;
    GetDefaultComParamFn GetDefaultComParam;
    GetUsertypeParamFn GetUsertypeParam;
} Library;

/* Fails the check unless the name and the ordinal resolve to the same address, for example
   FactroyCXDrv at ordinal 1; the address found by name is returned either way. */
static FARPROC find_export(HMODULE module, const char* name, WORD ordinal) {
    FARPROC byName = GetProcAddress(module, name);
    FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    if (byName == NULL || byName != byOrdinal) {
        ++failures;
        printf("FAILED: export %s at ordinal %u (by name %s, by ordinal %s)\n", name, ordinal,
               byName != NULL ? "found" : "missing",
               byOrdinal == NULL ? "missing" : byOrdinal == byName ? "same" : "another");
    }
    return byName;
}

/* Casting between function pointer types is how GetProcAddress is meant to be used. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
static int load_library(Library* lib) {
    /* Loaded by name at run time, so the host links to nothing from the library. */
    lib->module = LoadLibraryA("Vesk.dll");
    if (lib->module == NULL) {
        printf("FAILED: LoadLibraryA(\"Vesk.dll\"), error %lu\n", GetLastError());
        return 0;
    }
    lib->FactroyCXDrv = (FactroyCXDrvFn)find_export(lib->module, "FactroyCXDrv", 1);
    lib->GetDrvInfo = (GetDrvInfoFn)find_export(lib->module, "GetDrvInfo", 2);
    lib->GetConnectType = (GetConnectTypeFn)find_export(lib->module, "GetConnectType", 3);
    lib->GetDefaultComParam =
        (GetDefaultComParamFn)find_export(lib->module, "GetDefaultComParam", 4);
    lib->GetUsertypeParam = (GetUsertypeParamFn)find_export(lib->module, "GetUsertypeParam", 5);
    /* No sixth ordinal may exist beside the five looked up above. */
    CHECK(GetProcAddress(lib->module, MAKEINTRESOURCEA(6)) == NULL);
    /* Returns 1 only when all five exports were found; main skips every check otherwise. */
    return lib->FactroyCXDrv && lib->GetDrvInfo && lib->GetConnectType &&
           lib->GetDefaultComParam && lib->GetUsertypeParam;
}
#pragma GCC diagnostic pop

/* The `--name` mode: prints the length in decimal, then the name's bytes in hex between colons, so
   a name "AB" prints `name 2:4142:`; returns 1 if loading or GetDrvInfo fails. */
static int print_display_name(void) {
    Library lib;
    char name[128];
    size_t i;
    if (!load_library(&lib)) return 1;
    memset(name, 0, sizeof name);
    if (lib.GetDrvInfo(name, NULL, NULL) != 1) return 1;
    printf("name %u:", (unsigned)strlen(name));
    for (i = 0; name[i] != '\0'; ++i) printf("%02x", (unsigned char)name[i]);
    printf(":\n");
    FreeLibrary(lib.module);
    return 0;
}

/* ---- the checks ------------------------------------------------------------------------ */

static void check_information_exports(const Library* lib) {
    /* The whole 16-byte record the library must write, compared byte for byte. */
    static const uint8_t kComParam[16] = {0xC0, 0x12, 0x00, 0x00, 0x4E, 0x08, 0x01, 0x00,
                                          0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    uint8_t record[16];
    char name[160];
    int32_t a = 5, b = 6;
    size_t length;

    /* Filling with 0xFF means strnlen finds a terminator only if the library wrote one within the
       buffer. */
    memset(name, 0xFF, sizeof name);
    CHECK(lib->GetDrvInfo(name, &a, &b) == 1);
    length = strnlen(name, sizeof name);
    CHECK(length > 0 && length < 128);
    /* a and b start at 5 and 6, so this shows the library overwrote both with 0. */
    CHECK(a == 0 && b == 0);
    /* Null pointers for all three arguments must still give 1. */
    CHECK(lib->GetDrvInfo(NULL, NULL, NULL) == 1);

    /* The 0xFF fill shows that every one of the 16 bytes was written. */
    memset(record, 0xFF, sizeof record);
    CHECK(lib->GetDefaultComParam(record) == record);
    CHECK(memcmp(record, kComParam, sizeof record) == 0);
    CHECK(lib->GetConnectType() == 1);
    CHECK(lib->GetUsertypeParam(0, 0, 0, 0) == 0);
    /* Arguments up to all-ones still give 0. */
    CHECK(lib->GetUsertypeParam(1, 2, 3, 0xFFFFFFFFu) == 0);
}

/* Reads the word where GetParam points, inside the object; the volatile read is fresh on each
   call, as a worker may change the value. */
static uint16_t speed_word(Dome* dome) {
    return *(volatile uint16_t*)dome->table->GetParam(dome, VESK_PARAM_SPEED_WORD, 0);
}

/* The pointer-sized slot is NULL while no tour worker exists. */
static void* tour_thread(Dome* dome) {
    return *(void* volatile*)dome->table->GetParam(dome, VESK_PARAM_TOUR_THREAD, 0);
}

/* With running 1 waits for the slot to become non-NULL, with 0 for NULL; returns 0 after 30 s. */
static int wait_for_tour_thread(Dome* dome, int running) {
    const DWORD start = GetTickCount();
    while ((tour_thread(dome) != NULL) != running) {
        if (GetTickCount() - start > 30000) return 0;
        Sleep(5);
    }
    return 1;
}

/* Dome 0x00000001_00000007 (key 4294967303) at address 1 on line 3. */
static void drive_a_dome(const Library* lib) {
    /* Frames the library must send for each step, matched byte for byte by wait_for_frame. */
    static const uint8_t kUp[12] = {0x02, 0x01, 0x01, 0x04, 0x00, 0x08,
                                    0x02, 0x01, 0x0E, 0xC6, 0xC6, 0x9D};
    static const uint8_t kStop[12] = {0x02, 0x01, 0x01, 0x00, 0x00, 0x04,
                                      0x02, 0x01, 0x0E, 0x00, 0x00, 0x11};
    static const uint8_t kPreset7[11] = {0x02, 0x01, 0x02, 0x07, 0x0C, 0x02,
                                         0x01, 0x0E, 0x80, 0x60, 0xF1};
    static const uint8_t kDownRightFast[12] = {0x02, 0x01, 0x01, 0x09, 0x00, 0x0D,
                                               0x02, 0x01, 0x0E, 0x7F, 0xFF, 0x8F};
    static const uint8_t kPreset5[11] = {0x02, 0x01, 0x02, 0x05, 0x0A, 0x02,
                                         0x01, 0x0E, 0x80, 0x60, 0xF1};
    static const uint8_t kPreset6[11] = {0x02, 0x01, 0x02, 0x06, 0x0B, 0x02,
                                         0x01, 0x0E, 0x80, 0x60, 0xF1};
    /* Two entries, dwell 0: preset 5 at 10 %/20 %, preset 6 at 30 %/40 %. */
    static const uint8_t kTour[9] = {2, 5, 10, 20, 0, 6, 30, 40, 0};
    /* The preset number, passed as a one-byte block. */
    static const uint8_t kPresetParam = 7;
    /* Bytes 0x32 and 0x64 are 50 and 100, so the speed word becomes 50 + 256 * 100 = 25650, the
       value then expected in the settings file. */
    static const uint8_t kSpeedParam[2] = {0x32, 0x64};
    /* Starting the slot at a non-NULL value lets `slot == dome` prove the factory wrote it. */
    Dome* slot = (Dome*)1;
    Dome* dome;
    Dome* again = NULL;
    LONG mark, at;
    char text[64];
    FILE* file;
    size_t length;

    /* idLow 7 and idHigh 1 give the key 1 * 2^32 + 7 = 4294967303, which names the dome in the
       settings file. */
    dome = lib->FactroyCXDrv(&slot, 7, 1, &on_send, 0);
    CHECK(dome != NULL && slot == dome);
    if (dome == NULL) return;

    /* The module handle must be the one LoadLibraryA returned. */
    CHECK(dome->table->GetModuleInstance(dome) == (void*)lib->module);
    dome->table->ReservedA(dome);
    CHECK(dome->table->ReservedB(dome, 1, 2) == 1);
    CHECK(dome->table->ReservedC(dome, 3, 4) == 1);
    CHECK(dome->table->ReservedD(dome, 5, 6) == 0);
    /* Types 0 and 3 are not parameter types the library knows, so both give NULL. */
    CHECK(dome->table->GetParam(dome, 0, 0) == NULL);
    CHECK(dome->table->GetParam(dome, 3, 0) == NULL);
    /* Both parameters are addresses inside the object itself, at the offsets hosts read directly. */
    CHECK((char*)dome->table->GetParam(dome, VESK_PARAM_SPEED_WORD, 0) == (char*)dome + kSpeedWordOffset);
    CHECK((char*)dome->table->GetParam(dome, VESK_PARAM_TOUR_THREAD, 0) == (char*)dome + kTourThreadOffset);
    CHECK(speed_word(dome) == 0x4E4E);
    CHECK(tour_thread(dome) == NULL);
    /* Code 0 is not a command. */
    CHECK(dome->table->PtzControl(dome, 0, NULL, 0) == VESK_UNHANDLED);

    /* Port 3 and address 1; every later send is checked to carry port 3. */
    CHECK(dome->table->SetAddress(dome, 3, 1, 0) == 0);

    printf("direction, repeated by the worker\n");
    mark = sends_so_far();
    /* A direction returns at once and a worker repeats the frame; two copies from a thread other
       than this one show the repeat is running. */
    CHECK(dome->table->PtzControl(dome, VESK_UP, NULL, 0) == VESK_HANDLED);
    at = wait_for_frame(mark, kUp, 12, VESK_MODE_REPEAT, 2);
    CHECK(at >= 0);
    if (at >= 0) {
        CHECK(sends[at].dome == dome && sends[at].port == 3);
        CHECK(sends[at].thread != GetCurrentThreadId());
    }

    printf("stop, sent at once\n");
    mark = sends_so_far();
    /* Stop is sent on the calling thread before PtzControl returns, in direct mode. */
    CHECK(dome->table->PtzControl(dome, VESK_STOP, NULL, 0) == VESK_HANDLED);
    at = wait_for_frame(mark, kStop, 12, VESK_MODE_DIRECT, 1);
    CHECK(at >= 0);
    if (at >= 0) CHECK(sends[at].thread == GetCurrentThreadId() && sends[at].port == 3);

    printf("preset, sent at once and then repeated\n");
    mark = sends_so_far();
    CHECK(dome->table->PtzControl(dome, VESK_GOTO_PRESET, &kPresetParam, 1) == VESK_HANDLED);
    at = wait_for_frame(mark, kPreset7, 11, VESK_MODE_DIRECT, 1);
    CHECK(at >= 0);
    if (at >= 0) CHECK(sends[at].thread == GetCurrentThreadId());
    CHECK(wait_for_frame(mark, kPreset7, 11, VESK_MODE_REPEAT, 1) >= 0);
    /* Ends the preset's repeat so it does not mix with the frames of the next step. */
    CHECK(dome->table->PtzControl(dome, VESK_STOP, NULL, 0) == VESK_HANDLED);

    printf("speed change while a direction repeats\n");
    CHECK(dome->table->PtzControl(dome, VESK_DOWN_RIGHT, NULL, 0) == VESK_HANDLED);
    /* The mark falls after the direction starts, but only frames carrying the new speed match
       kDownRightFast, so earlier frames are not counted. */
    mark = sends_so_far();
    CHECK(dome->table->PtzControl(dome, VESK_SET_SPEED, kSpeedParam, 2) == VESK_HANDLED);
    /* The speed word changes before PtzControl returns, not only in later frames. */
    CHECK(speed_word(dome) == 50 + 256 * 100);
    CHECK(wait_for_frame(mark, kDownRightFast, 12, VESK_MODE_REPEAT, 2) >= 0);
    CHECK(dome->table->PtzControl(dome, VESK_STOP, NULL, 0) == VESK_HANDLED);

    /* The relative path resolves in the work directory main entered, where the library's settings
       file was written. */
    file = fopen("ini\\PTZ.ini", "rb");
    CHECK(file != NULL);
    if (file != NULL) {
        char content[256];
        /* At most 255 bytes are read, leaving room for the terminator. */
        length = fread(content, 1, sizeof content - 1, file);
        content[length] = '\0';
        fclose(file);
        CHECK(strstr(content, "[Vesk]") != NULL);
        CHECK(strstr(content, "4294967303=25650") != NULL);
        if (strstr(content, "4294967303=25650") == NULL) printf("  file: %s\n", content);
    }
    CHECK(GetPrivateProfileIntA("Vesk", "4294967303", -1, ".\\ini\\PTZ.ini") == 25650);
    /* The return value 5 is the length of "25650". */
    CHECK(GetPrivateProfileStringA("Vesk", "4294967303", "", text, sizeof text,
                                   ".\\ini\\PTZ.ini") == 5);

    printf("a short tour\n");
    mark = sends_so_far();
    /* Each tour entry is a preset, two speed bytes and a dwell; the tour worker sends each preset
       directly from its own thread, and waiting for two copies of each shows the tour comes round
       again. */
    CHECK(dome->table->PtzControl(dome, VESK_START_TOUR, kTour, sizeof kTour) == VESK_HANDLED);
    CHECK(wait_for_tour_thread(dome, 1));
    at = wait_for_frame(mark, kPreset5, 11, VESK_MODE_DIRECT, 2);
    CHECK(at >= 0);
    if (at >= 0) CHECK(sends[at].thread != GetCurrentThreadId());
    CHECK(wait_for_frame(mark, kPreset6, 11, VESK_MODE_DIRECT, 2) >= 0);
    CHECK(dome->table->PtzControl(dome, VESK_STOP_TOUR, NULL, 0) == VESK_HANDLED);
    CHECK(tour_thread(dome) == NULL);
    /* The speed word holds whichever entry was applied last: 10 + 256 * 20 = 5130 or 30 + 256 * 40
       = 10270. */
    CHECK(speed_word(dome) == 10 + 256 * 20 || speed_word(dome) == 30 + 256 * 40);
    CHECK(dome->table->PtzControl(dome, VESK_STOP, NULL, 0) == VESK_HANDLED);

    printf("release\n");
    /* After Release no thread may send again, which the fixed wait below checks. */
    dome->table->Release(dome);
    mark = sends_so_far();
    Sleep(500); /* nothing may arrive: a fixed wait shows the silence */
    CHECK(sends_so_far() == mark);

    printf("a new object for the same dome reads the stored speed\n");
    /* The speed set earlier, 25650, must come back in a new object for the same id after the first
       was released. */
    CHECK(lib->FactroyCXDrv(&again, 7, 1, &on_send, 0) == again && again != NULL);
    if (again != NULL) {
        CHECK(speed_word(again) == 25650);
        again->table->Release(again);
    }
    /* No dropped call means no wait above could have missed a frame past the end of the array. */
    CHECK(droppedSends == 0);
}

/* A fresh current directory with an ini folder: the driver's settings file lives there. */
static int enter_work_directory(char* path, size_t size) {
    /* Process id and tick count make the folder name unlikely to clash with another run; changing
       into it makes relative paths resolve there. */
    char base[MAX_PATH];
    DWORD n = GetTempPathA(sizeof base, base);
    /* A result of at least the buffer's size means the path did not fit. */
    if (n == 0 || n >= sizeof base) return 0;
    snprintf(path, size, "%svesk-c-host-%lu-%lu", base, GetCurrentProcessId(), GetTickCount());
    if (!CreateDirectoryA(path, NULL) || !SetCurrentDirectoryA(path)) return 0;
    return CreateDirectoryA("ini", NULL) != 0;
}

/* Steps out first, as the current directory cannot be removed, then deletes the file, the ini
   folder and the folder; failures are ignored. */
static void leave_work_directory(const char* path) {
    char parent[MAX_PATH];
    snprintf(parent, sizeof parent, "%s\\..", path);
    SetCurrentDirectoryA(parent);
    {
        char file[MAX_PATH];
        snprintf(file, sizeof file, "%s\\ini\\PTZ.ini", path);
        DeleteFileA(file);
        snprintf(file, sizeof file, "%s\\ini", path);
        RemoveDirectoryA(file);
    }
    RemoveDirectoryA(path);
}

int main(int argc, char** argv) {
    Library lib;
    char work[MAX_PATH];

    /* Unbuffered output keeps every printed line even if the process dies partway through. */
    setvbuf(stdout, NULL, _IONBF, 0);
    /* The name mode needs neither the lock nor a work directory. */
    if (argc > 1 && strcmp(argv[1], "--name") == 0) return print_display_name();

    /* The lock must exist before the library is loaded, since on_send takes it on every call. */
    InitializeCriticalSection(&sendLock);
    if (!enter_work_directory(work, sizeof work)) {
        printf("FAILED: cannot make a work directory\n");
        return 1;
    }
    if (load_library(&lib)) {
        check_information_exports(&lib);
        drive_a_dome(&lib);
        /* Unloading comes after Release, so no worker runs code from the library once it is gone. */
        CHECK(FreeLibrary(lib.module));
    }
    leave_work_directory(work);
    /* Deleted only after the library is freed, when no send can take the lock again. */
    DeleteCriticalSection(&sendLock);
    printf("%s\n", failures == 0 ? "all checks passed" : "some checks failed");
    return failures == 0 ? 0 : 1;
}
