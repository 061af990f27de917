// A host's plug-in that drives domes from its DllMain, under the loader lock, as careless hosts
// do. Built twice:
//   settings_plugin_attach.dll  loads Vesk.dll at run time in DLL_PROCESS_ATTACH, makes two
//                               domes and changes their speeds there; releases the first there
//                               and the second when the host calls plugin_release_kept.
//   settings_plugin_detach.dll  linked to Vesk.dll; plugin_make_domes makes domes and changes
//                               their speeds; DLL_PROCESS_DETACH releases them, at FreeLibrary
//                               and at the process's end alike, unless plugin_forget_domes
//                               was called.
#include <windows.h>

#include <cstdint>

#include "driver_interface.h"
#include "settings_plugin.h"

namespace {

int32_t VESK_CALL ignore_send(PtzDriverInterface*, uint32_t, uint8_t*, uint32_t, uint32_t) { return 0; }

// Two changes in a row: the second comes within the saver's interval, so it is still waiting
// when the dome goes, whatever the first did.
void change_speed_twice(PtzDriverInterface* dome, uint16_t speed) {
    const uint8_t first[2] = {1, 1};
    const uint8_t second[2] = {static_cast<uint8_t>(speed & 0xFF), static_cast<uint8_t>(speed >> 8)};
    (void)dome->PtzControl(VESK_SET_SPEED, first, 2);
    (void)dome->PtzControl(VESK_SET_SPEED, second, 2);
}

#ifdef VESK_PLUGIN_AT_ATTACH

using Factory = PtzDriverInterface*(VESK_CALL*)(PtzDriverInterface**, uint32_t, uint32_t, SendFn, uint32_t);
PtzDriverInterface* kept = nullptr;

bool drive_at_attach() {
    HMODULE library = LoadLibraryA("Vesk.dll");
    if (library == nullptr) return false;
    auto factory = reinterpret_cast<Factory>(reinterpret_cast<void*>(GetProcAddress(library, "FactroyCXDrv")));
    if (factory == nullptr) return false;
    PtzDriverInterface* released = nullptr;
    if (factory(&released, kAttachReleasedId, 0, &ignore_send, 0) == nullptr ||
        factory(&kept, kAttachKeptId, 0, &ignore_send, 0) == nullptr)
        return false;
    (void)released->SetAddress(1, 1, 0);
    (void)kept->SetAddress(1, 2, 0);
    change_speed_twice(released, kAttachReleasedSpeed);
    change_speed_twice(kept, kAttachKeptSpeed);
    released->Release();
    return true;
}

}  // namespace

extern "C" __declspec(dllexport) void plugin_release_kept() {
    if (kept != nullptr) kept->Release();
    kept = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // Failing the load tells the host that a dome could not be made.
    if (reason == DLL_PROCESS_ATTACH) return drive_at_attach() ? TRUE : FALSE;
    return TRUE;
}

#else

PtzDriverInterface* domes[kMostDetachDomes] = {};
int domeCount = 0;

}  // namespace

extern "C" __declspec(dllexport) int plugin_make_domes(int count) {
    for (; domeCount < count && domeCount < kMostDetachDomes; ++domeCount) {
        PtzDriverInterface* dome = nullptr;
        if (FactroyCXDrv(&dome, detach_dome_id(domeCount), 0, &ignore_send, 0) == nullptr) return 0;
        (void)dome->SetAddress(1, static_cast<uint32_t>(domeCount + 1), 0);
        change_speed_twice(dome, detach_dome_speed(domeCount));
        domes[domeCount] = dome;
    }
    return 1;
}

// The plug-in forgets its domes, as one whose clean-up never runs: nothing releases them.
extern "C" __declspec(dllexport) void plugin_forget_domes() { domeCount = 0; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) {
        for (int i = 0; i < domeCount; ++i) domes[i]->Release();
        domeCount = 0;
    }
    return TRUE;
}

#endif
