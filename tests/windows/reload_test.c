/* Loads and unloads Vesk.dll many times, as hosts do that load a driver to list its name each
   time a dialog opens, making and releasing one dome on each load. What one cycle leaves behind
   adds up: a TLS index, a handle or some memory per cycle ends such a host within a day.

   reload_test [cycles]   default 10000; exit code 0 when nothing grew and the DLL is gone. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "driver_interface.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
typedef struct DomeTable {
    void(__thiscall* Release)(PtzDriverInterface*);
} DomeTable;
#pragma GCC diagnostic pop
struct PtzDriverInterface {
    const DomeTable* table;
};

typedef PtzDriverInterface*(__cdecl* FactroyCXDrvFn)(PtzDriverInterface** slot, uint32_t idLow,
                                                     uint32_t idHigh, SendFn send,
                                                     uint32_t reserved);
typedef int32_t(__cdecl* GetDrvInfoFn)(char* name, int32_t* a, int32_t* b);

static int32_t VESK_CALL ignore_send(PtzDriverInterface* dome, uint32_t port, uint8_t* bytes,
                                     uint32_t count, uint32_t mode) {
    (void)dome;
    (void)port;
    (void)bytes;
    (void)count;
    (void)mode;
    return 0;
}

/* Indexes and handles are handed out lowest free first: the next one grows with every one
   that is never given back. */
typedef struct Usage {
    DWORD tlsIndex;
    uintptr_t handle;
    SIZE_T committed;
} Usage;

/* The process's committed private memory: heaps, stacks and what the loader allocates. */
static SIZE_T committed_private_bytes(void) {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char* address = NULL;
    while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        address = (const char*)region.BaseAddress + region.RegionSize;
        if (address < (const char*)region.BaseAddress) break; /* wrapped at the top */
    }
    return total;
}

static Usage measure(void) {
    Usage usage = {0, 0, 0};
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    usage.tlsIndex = TlsAlloc();
    TlsFree(usage.tlsIndex);
    usage.handle = (uintptr_t)event;
    CloseHandle(event);
    usage.committed = committed_private_bytes();
    return usage;
}

/* One host visit: load, list the name, make a dome, release it, unload. */
static int cycle(void) {
    char name[128];
    PtzDriverInterface* dome = NULL;
    HMODULE dll = LoadLibraryA("Vesk.dll");
    FactroyCXDrvFn factory;
    GetDrvInfoFn info;
    if (dll == NULL) return 0;
    factory = (FactroyCXDrvFn)(void (*)(void))GetProcAddress(dll, "FactroyCXDrv");
    info = (GetDrvInfoFn)(void (*)(void))GetProcAddress(dll, "GetDrvInfo");
    if (factory == NULL || info == NULL || info(name, NULL, NULL) != 1 ||
        factory(&dome, 7, 0, &ignore_send, 0) == NULL) {
        FreeLibrary(dll);
        return 0;
    }
    dome->table->Release(dome);
    return FreeLibrary(dll) != 0;
}

int main(int argc, char** argv) {
    const long cycles = argc > 1 ? strtol(argv[1], NULL, 10) : 10000;
    /* The first cycles settle what the process keeps once (the loader's and the C runtime's
       own tables); growth is counted from there. */
    const long warmUp = 20;
    /* Memory moves by a few pages with the allocator's caches; a leak of even 100 bytes a cycle
       would pass 1 MiB well before 10,000 cycles. */
    const SIZE_T memorySlack = 512 * 1024;
    Usage before = {0, 0, 0};
    Usage after;
    long i;
    int failures = 0;

    for (i = 0; i < cycles; ++i) {
        if (i == warmUp) before = measure();
        if (!cycle()) {
            printf("FAILED: cycle %ld could not load, use or unload Vesk.dll\n", i);
            return 1;
        }
    }
    after = measure();
    printf("%ld cycles: next TLS index %lu -> %lu, next handle %#lx -> %#lx, committed %lu -> %lu KiB\n",
           cycles, (unsigned long)before.tlsIndex, (unsigned long)after.tlsIndex,
           (unsigned long)before.handle, (unsigned long)after.handle,
           (unsigned long)(before.committed / 1024), (unsigned long)(after.committed / 1024));
    if (after.tlsIndex != before.tlsIndex) {
        printf("FAILED: TLS indexes were taken and never given back\n");
        ++failures;
    }
    if (after.handle > before.handle) {
        printf("FAILED: handles were left open\n");
        ++failures;
    }
    if (after.committed > before.committed + memorySlack) {
        printf("FAILED: committed memory grew\n");
        ++failures;
    }
    if (GetModuleHandleA("Vesk.dll") != NULL) {
        printf("FAILED: Vesk.dll is still mapped after the last FreeLibrary\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
