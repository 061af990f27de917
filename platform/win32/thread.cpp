#include "platform/thread.h"

#include <windows.h>

#include <new>

namespace vesk::platform {
namespace {

static_assert(sizeof(Thread) == sizeof(HANDLE), "hosts read the thread handle at its offset");

// What a thread and its owner share. Ending a thread from outside (TerminateThread) would
// leave whatever it held locked, the host's own locks included, so a thread that outstays its
// bounded join is abandoned instead: it finishes on its own and then runs the owner's exit
// hook. The state lives until both sides let go. The Thread itself holds the real handle,
// which hosts read, so the state is found through a list keyed by that handle.
struct ThreadState {
    ThreadState(ThreadEntry run, void* runArg) : entry(run), arg(runArg) {}

    HANDLE handle = nullptr;
    ThreadEntry entry = nullptr;
    void* arg = nullptr;
    SRWLOCK lock = SRWLOCK_INIT;
    bool done = false;
    bool abandoned = false;
    ThreadEntry onExit = nullptr;
    void* onExitArg = nullptr;
    LONG refs = 2;
    ThreadState* next = nullptr;
    ThreadState* previous = nullptr;
};

class ThreadList {
public:
    void add(ThreadState* state) {
        AcquireSRWLockExclusive(&lock_);
        state->next = first_;
        if (first_ != nullptr) first_->previous = state;
        first_ = state;
        ReleaseSRWLockExclusive(&lock_);
    }
    ThreadState* find(HANDLE handle) {
        AcquireSRWLockShared(&lock_);
        ThreadState* state = first_;
        while (state != nullptr && state->handle != handle) state = state->next;
        ReleaseSRWLockShared(&lock_);
        return state;
    }
    void remove(ThreadState* state) {
        AcquireSRWLockExclusive(&lock_);
        if (state->previous != nullptr) state->previous->next = state->next;
        else first_ = state->next;
        if (state->next != nullptr) state->next->previous = state->previous;
        ReleaseSRWLockExclusive(&lock_);
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    ThreadState* first_ = nullptr;
};

ThreadList threads;

// Workers reserve a small stack, so that thousands of domes fit in a 32-bit host: the library's
// own frames take a few KiB (bench/timing measures them), and the host's SendFn runs on the
// same stack, so the rest is a wide margin for the host.
constexpr SIZE_T kWorkerStackBytes = 128 * 1024;

void release(ThreadState* state) {
    if (InterlockedDecrement(&state->refs) == 0) delete state;
}

class StateLock {
public:
    explicit StateLock(ThreadState* state) : lock_(&state->lock) { AcquireSRWLockExclusive(lock_); }
    ~StateLock() { ReleaseSRWLockExclusive(lock_); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    SRWLOCK* lock_;
};

}  // namespace

// Not file-local: the linker lists only global functions in the PDB, and this one is at the
// bottom of every stack the library starts.
namespace win32 {

DWORD WINAPI thread_entry(LPVOID raw) {
    auto* state = static_cast<ThreadState*>(raw);
    state->entry(state->arg);
    ThreadEntry onExit = nullptr;
    void* onExitArg = nullptr;
    {
        StateLock hold(state);
        state->done = true;
        if (state->abandoned) {
            onExit = state->onExit;
            onExitArg = state->onExitArg;
        }
    }
    if (onExit != nullptr) onExit(onExitArg);
    release(state);
    return 0;
}

// An abandoned thread still runs this library's code: keep the DLL mapped even if the host
// unloads it.
void pin_library() {
    HMODULE self = nullptr;
    (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&pin_library), &self);
}

}  // namespace win32

bool Thread::start(ThreadEntry entry, void* arg) {
    auto* state = new (std::nothrow) ThreadState(entry, arg);
    if (state == nullptr) return false;
    // Suspended until listed, so that the owner finds it however soon it must give up on it.
    HANDLE thread = CreateThread(nullptr, worker_stack_bytes(), &win32::thread_entry, state,
                                 CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        delete state;
        return false;
    }
    state->handle = thread;
    threads.add(state);
    handle_.store(thread, std::memory_order_release);
    ResumeThread(thread);
    return true;
}

bool Thread::join_for(uint32_t ms) {
    HANDLE thread = handle_.load(std::memory_order_acquire);
    if (thread == nullptr) return true;
    // Only a time-out means the thread still runs; a failed wait has nothing left to wait for.
    return WaitForMultipleObjects(1, &thread, FALSE, ms) != WAIT_TIMEOUT;
}

bool Thread::abandon(ThreadEntry onExit, void* arg) {
    HANDLE thread = handle_.load(std::memory_order_acquire);
    ThreadState* state = thread != nullptr ? threads.find(thread) : nullptr;
    if (state == nullptr) return false;
    bool abandoned = false;
    {
        StateLock hold(state);
        if (!state->done) {
            state->abandoned = abandoned = true;
            state->onExit = onExit;
            state->onExitArg = arg;
        }
    }
    if (abandoned) {
        win32::pin_library();
        return true;
    }
    // Past its entry the thread has only its return left. Waiting for that could take as long as
    // the loader lets it exit; keeping the DLL mapped lets it finish without holding up the owner.
    if (!join_for(0)) win32::pin_library();
    return false;
}

void Thread::close() {
    HANDLE thread = handle_.exchange(nullptr, std::memory_order_acq_rel);
    if (thread == nullptr) return;
    ThreadState* state = threads.find(thread);
    if (state != nullptr) {
        threads.remove(state);
        {
            StateLock hold(state);
            if (!state->done) state->abandoned = true;  // no exit hook: nobody waits for it any more
        }
        release(state);
    }
    CloseHandle(thread);
}

std::size_t worker_stack_bytes() { return kWorkerStackBytes; }

void sleep_ms(uint32_t ms) { Sleep(ms); }

}  // namespace vesk::platform
