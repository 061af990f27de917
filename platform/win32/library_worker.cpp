/*
 * Starts a detached worker thread that keeps the module holding its own entry function loaded
 * while it runs. start takes a reference on that module and hands it to the thread with the entry
 * and argument. The thread drops the reference only once the entry has returned. finish and leave
 * are empty.
 */
#include "platform/library_worker.h"

#include <windows.h>

#include <new>

namespace vesk::platform {
namespace {

struct WorkerStart {
    ThreadEntry entry;
    void* arg;
    HMODULE library;
};

}  // namespace

// Not file-local: the linker lists only global functions in the PDB.
namespace win32 {
DWORD WINAPI library_worker_entry(LPVOID raw) {
    // The block is copied and freed before the entry runs, because FreeLibraryAndExitThread ends
    // the thread without returning here.
    const WorkerStart start = *static_cast<WorkerStart*>(raw);
    delete static_cast<WorkerStart*>(raw);
    start.entry(start.arg);
    // Releasing and exiting in one call keeps the thread from returning into code the release may
    // unmap.
    FreeLibraryAndExitThread(start.library, 0);
}
}  // namespace win32

bool LibraryWorker::start(ThreadEntry entry, void* arg) {
    HMODULE library = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&win32::library_worker_entry), &library) == FALSE)
        return false;
    auto* start = new (std::nothrow) WorkerStart{entry, arg, library};
    HANDLE thread = start == nullptr ? nullptr
                                     : CreateThread(nullptr, worker_stack_bytes(), &win32::library_worker_entry, start,
                                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // Whether allocation or thread creation failed, the block and the module reference are given
    // back.
    if (thread == nullptr) {
        delete start;
        FreeLibrary(library);
        return false;
    }
    CloseHandle(thread);
    return true;
}

void LibraryWorker::finish(uint32_t /*ms*/) {}

void LibraryWorker::leave() {}

}  // namespace vesk::platform
