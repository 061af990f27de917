// A host that loads the test plug-in (settings_plugin.cpp), which changes speeds and releases
// domes from its DllMain. Nothing may hang, and every speed must reach the settings file.
//   settings_plugin_host attach        speed changes and Release in DLL_PROCESS_ATTACH
//   settings_plugin_host free-library  Release in DLL_PROCESS_DETACH at FreeLibrary
//   settings_plugin_host process-exit  Release in DLL_PROCESS_DETACH as the process ends (a
//                                      child process does it; this one checks the file)
//   settings_plugin_host process-exit-unreleased
//                                      the same with domes nothing releases: the library
//                                      writes their speeds as the process ends
// Exit code 0 when every check passed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "settings_plugin.h"

namespace {

// Far beyond anything the library waits for, short of a hang: a hung call or child is
// reported, and the process ends instead of waiting for ctest's time-out.
constexpr DWORD kHangBoundMs = 60000;

int failures = 0;

void fail(const char* what) {
    std::printf("FAILED: %s\n", what);
    std::fflush(stdout);
    ++failures;
}

// Ends the process when the call it watches outlasts the bound. Its thread is running before
// the call starts: a thread that starts later would wait for the loader lock the call may hold.
class Watchdog {
public:
    explicit Watchdog(const char* what) : what_(what) {
        done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        started_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &watch, this, 0, nullptr);
        if (thread_ == nullptr || WaitForSingleObject(started_, kHangBoundMs) != WAIT_OBJECT_0) {
            fail("the watchdog thread did not start");
            TerminateProcess(GetCurrentProcess(), 2);
        }
    }
    ~Watchdog() {
        SetEvent(done_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(done_);
        CloseHandle(started_);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    static DWORD WINAPI watch(LPVOID raw) {
        auto* self = static_cast<Watchdog*>(raw);
        SetEvent(self->started_);
        if (WaitForSingleObject(self->done_, kHangBoundMs) == WAIT_OBJECT_0) return 0;
        std::printf("FAILED: %s did not return within %lu s: it hangs\n", self->what_, kHangBoundMs / 1000);
        std::fflush(stdout);
        // Not ExitProcess: it takes the loader lock, which the hung call may hold.
        TerminateProcess(GetCurrentProcess(), 3);
        return 0;
    }

    const char* what_;
    HANDLE done_ = nullptr;
    HANDLE started_ = nullptr;
    HANDLE thread_ = nullptr;
};

constexpr const char* kSettingsFile = ".\\ini\\PTZ.ini";

uint32_t stored_speed(uint32_t id) {
    char key[16];
    (void)std::snprintf(key, sizeof key, "%lu", static_cast<unsigned long>(id));
    return GetPrivateProfileIntA("Vesk", key, -1, kSettingsFile);
}

// The speed may reach the file after the call that set it returns: waits for it, bounded.
void expect_stored(uint32_t id, uint16_t speed) {
    const ULONGLONG deadline = GetTickCount64() + kHangBoundMs;
    uint32_t stored = stored_speed(id);
    while (stored != speed && GetTickCount64() < deadline) {
        Sleep(20);
        stored = stored_speed(id);
    }
    if (stored == speed) return;
    char what[128];
    (void)std::snprintf(what, sizeof what, "dome %lu: the file holds %ld, not its speed %u",
                        static_cast<unsigned long>(id), static_cast<long>(static_cast<int32_t>(stored)), speed);
    fail(what);
}

// A fresh current folder with an ini folder, where the library keeps the settings file.
class Workdir {
public:
    Workdir() {
        char temp[MAX_PATH];
        GetCurrentDirectoryA(sizeof previous_, previous_);
        GetTempPathA(sizeof temp, temp);
        (void)std::snprintf(path_, sizeof path_, "%svesk-plugin-%lu-%llu", temp, GetCurrentProcessId(),
                            static_cast<unsigned long long>(GetTickCount64()));
        if (CreateDirectoryA(path_, nullptr) == FALSE || SetCurrentDirectoryA(path_) == FALSE ||
            CreateDirectoryA("ini", nullptr) == FALSE) {
            fail("cannot make a work folder");
            ExitProcess(1);
        }
    }
    ~Workdir() {
        DeleteFileA(kSettingsFile);
        RemoveDirectoryA("ini");
        SetCurrentDirectoryA(previous_);
        RemoveDirectoryA(path_);
    }
    Workdir(const Workdir&) = delete;
    Workdir& operator=(const Workdir&) = delete;

private:
    char previous_[MAX_PATH] = {};
    char path_[MAX_PATH] = {};
};

template <typename Function>
Function export_of(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

constexpr int kDetachDomes = 3;

void speed_changes_and_release_at_attach() {
    Workdir workdir;
    HMODULE plugin = nullptr;
    {
        Watchdog watch("LoadLibrary of a plug-in that changes speeds and releases a dome in its DllMain");
        plugin = LoadLibraryA("settings_plugin_attach.dll");
    }
    if (plugin == nullptr) {
        fail("the plug-in could not make its domes in DllMain");
        return;
    }
    expect_stored(kAttachReleasedId, kAttachReleasedSpeed);
    // Nothing released this dome yet: its speed reaches the file through the saver's thread,
    // made under the loader lock.
    expect_stored(kAttachKeptId, kAttachKeptSpeed);
    {
        Watchdog watch("Release of the dome kept from DllMain");
        export_of<void (*)()>(plugin, "plugin_release_kept")();
    }
    Watchdog watch("FreeLibrary of the plug-in");
    FreeLibrary(plugin);
}

void release_at_free_library() {
    Workdir workdir;
    HMODULE plugin = LoadLibraryA("settings_plugin_detach.dll");
    if (plugin == nullptr || export_of<int (*)(int)>(plugin, "plugin_make_domes")(kDetachDomes) == 0) {
        fail("the plug-in could not make its domes");
        return;
    }
    {
        Watchdog watch("FreeLibrary of a plug-in that releases its domes in its DllMain");
        FreeLibrary(plugin);
    }
    for (int i = 0; i < kDetachDomes; ++i) expect_stored(detach_dome_id(i), detach_dome_speed(i));
}

// The child: makes the domes and ends at once, with their last speeds still waiting.
int end_with_domes(bool released) {
    HMODULE plugin = LoadLibraryA("settings_plugin_detach.dll");
    if (plugin == nullptr || export_of<int (*)(int)>(plugin, "plugin_make_domes")(kDetachDomes) == 0) {
        fail("the plug-in could not make its domes");
        return 1;
    }
    if (!released) export_of<void (*)()>(plugin, "plugin_forget_domes")();
    return 0;  // the C runtime ends the process: its other threads go, then DllMain runs
}

void saved_at_process_exit(const char* childMode) {
    Workdir workdir;
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    char command[MAX_PATH + 64];
    (void)std::snprintf(command, sizeof command, "\"%s\" %s", self, childMode);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child) == FALSE) {
        fail("cannot start the child host");
        return;
    }
    if (WaitForSingleObject(child.hProcess, kHangBoundMs) != WAIT_OBJECT_0) {
        fail("the child host did not end within the bound: its end hangs");
        TerminateProcess(child.hProcess, 3);
        WaitForSingleObject(child.hProcess, kHangBoundMs);
    }
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    if (code != 0) fail("the child host failed");
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    for (int i = 0; i < kDetachDomes; ++i) expect_stored(detach_dome_id(i), detach_dome_speed(i));
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "attach") == 0) {
        speed_changes_and_release_at_attach();
    } else if (std::strcmp(mode, "free-library") == 0) {
        release_at_free_library();
    } else if (std::strcmp(mode, "process-exit") == 0) {
        saved_at_process_exit("end-releasing");
    } else if (std::strcmp(mode, "process-exit-unreleased") == 0) {
        saved_at_process_exit("end-unreleased");
    } else if (std::strcmp(mode, "end-releasing") == 0 || std::strcmp(mode, "end-unreleased") == 0) {
        return end_with_domes(std::strcmp(mode, "end-releasing") == 0);
    } else {
        std::printf("usage: settings_plugin_host attach|free-library|process-exit|process-exit-unreleased\n");
        return 2;
    }
    if (failures == 0) std::printf("passed: %s\n", mode);
    return failures == 0 ? 0 : 1;
}
