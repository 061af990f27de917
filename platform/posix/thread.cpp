#include "platform/thread.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace vesk::platform {
namespace {

// POSIX has no safe way to end a thread that may hold a lock or be inside the host's send
// function, so a thread that outstays its bounded join is abandoned instead: it finishes on
// its own and then runs the owner's exit hook. The state lives until both sides let go.
struct ThreadState {
    ThreadState(ThreadEntry run, void* runArg) : entry(run), arg(runArg) {}

    pthread_t thread{};
    ThreadEntry entry = nullptr;
    void* arg = nullptr;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool joined = false;
    bool abandoned = false;
    ThreadEntry onExit = nullptr;
    void* onExitArg = nullptr;
    std::atomic<int> refs{2};
};

void release(ThreadState* state) {
    if (state->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

void* trampoline(void* raw) {
    auto* state = static_cast<ThreadState*>(raw);
    state->entry(state->arg);
    ThreadEntry onExit = nullptr;
    void* onExitArg = nullptr;
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->done = true;
        if (state->abandoned) {
            onExit = state->onExit;
            onExitArg = state->onExitArg;
        }
        state->ended.notify_all();
    }
    if (onExit != nullptr) onExit(onExitArg);
    release(state);
    return nullptr;
}

// An abandoned thread still runs this library's code: keep the library mapped even if the
// host unloads it.
void pin_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&pin_library), &info) != 0 && info.dli_fname != nullptr) {
            void* self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            (void)self;  // the handle is kept on purpose: the library stays for the process's life
        }
    });
}

// Workers reserve a small stack, so that thousands of domes fit in a process: the library's
// own frames take a few KiB (bench/timing measures them), and the host's SendFn runs on the
// same stack, so the rest is a wide margin for the host. Sanitized builds need several times
// more for the same frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerFactor = 4;
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif
constexpr std::size_t kWorkerStackBytes = std::size_t{128} * 1024 * kSanitizerFactor;

// The C library carves a thread's static TLS out of its stack; what it needs for that comes on
// top, so that the whole margin stays the worker's.
std::size_t c_library_stack_share(const pthread_attr_t* attributes) {
    using MinStack = std::size_t (*)(const pthread_attr_t*);
    static const auto minStack =
        reinterpret_cast<MinStack>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
    return minStack != nullptr ? minStack(attributes) : static_cast<std::size_t>(PTHREAD_STACK_MIN);
}

ThreadState* state_of(const std::atomic<void*>& handle) {
    return static_cast<ThreadState*>(handle.load(std::memory_order_acquire));
}

}  // namespace

bool Thread::start(ThreadEntry entry, void* arg) {
    auto* state = new (std::nothrow) ThreadState(entry, arg);
    if (state == nullptr) return false;
    // Publish the handle before the thread runs, so that code on the new thread sees it set.
    handle_.store(state, std::memory_order_release);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        handle_.store(nullptr, std::memory_order_release);
        delete state;
        return false;
    }
    const bool sized = pthread_attr_setstacksize(&attributes, worker_stack_bytes() +
                                                                  c_library_stack_share(&attributes)) == 0;
    const bool created = sized && pthread_create(&state->thread, &attributes, &trampoline, state) == 0;
    (void)pthread_attr_destroy(&attributes);  // cannot fail on an initialised object
    if (!created) {
        handle_.store(nullptr, std::memory_order_release);
        delete state;
        return false;
    }
    return true;
}

bool Thread::join_for(uint32_t ms) {
    ThreadState* state = state_of(handle_);
    if (state == nullptr) return true;
    std::unique_lock<std::mutex> hold(state->mutex);
    if (!state->ended.wait_for(hold, std::chrono::milliseconds(ms), [state] { return state->done; }))
        return false;
    if (!state->joined && !state->abandoned) {
        state->joined = true;
        hold.unlock();
        pthread_join(state->thread, nullptr);
    }
    return true;
}

bool Thread::abandon(ThreadEntry onExit, void* arg) {
    ThreadState* state = state_of(handle_);
    if (state == nullptr) return false;
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (!state->done) {
            state->abandoned = true;
            state->onExit = onExit;
            state->onExitArg = arg;
        }
    }
    if (!state->abandoned) return !join_for(0);
    pin_library();
    pthread_detach(state->thread);
    return true;
}

void Thread::close() {
    auto* state = static_cast<ThreadState*>(handle_.exchange(nullptr, std::memory_order_acq_rel));
    if (state == nullptr) return;
    bool detach = false;
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        if (!state->joined && !state->abandoned) {
            state->abandoned = true;  // no exit hook: nobody waits for it any more
            detach = true;
        }
    }
    if (detach) pthread_detach(state->thread);
    release(state);
}

std::size_t worker_stack_bytes() { return kWorkerStackBytes; }

void sleep_ms(uint32_t ms) {
    timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Only an interruption leaves time to sleep; any other failure would fail again at once.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace vesk::platform
