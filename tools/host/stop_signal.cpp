/*
 * Keeps one process-wide stop: a reason and an exit code, set by the first raise, guarded by a
 * mutex, with a condition variable that wakes waiters. install blocks the termination signals and
 * leaves a detached thread in sigwait that turns each of them into a raise.
 */
#include "tools/host/stop_signal.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace vesk::tool::stop_signal {
namespace {

struct State {
    std::mutex mutex;
    std::condition_variable raised;
    std::string reason;
    int exitCode = 0;
    bool isRaised = false;
};

// Never destroyed: the detached signal thread may still touch it while the program exits.
State& state() {
    static State* const instance = new State;
    return *instance;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

std::string signal_reason(int signal) {
    switch (signal) {
    case SIGINT: return "interrupted (Ctrl-C)";
    case SIGTERM: return "terminated (SIGTERM)";
    case SIGHUP: return "hung up (SIGHUP)";
    case SIGQUIT: return "quit (SIGQUIT)";
    default: return "ended by signal " + std::to_string(signal);
    }
}

}  // namespace

void install() {
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The thread starts after the mask is blocked, so it inherits the mask, as sigwait requires.
    // The exit code 128 plus the signal number gives 130 for SIGINT.
    std::thread([set] {
        while (true) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            raise(signal_reason(signal), 128 + signal);
        }
    }).detach();
}

void raise(const std::string& why, int exitCode) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.isRaised) return;
    s.isRaised = true;
    s.reason = why;
    s.exitCode = exitCode;
    s.raised.notify_all();
}

bool raised() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.isRaised;
}

std::string reason() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.reason;
}

int exit_code() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.exitCode;
}

bool wait_for(std::chrono::milliseconds duration) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // The predicate covers a raise that came before the wait began and also spurious wakeups. The
    // result is the flag, so it is false only when the time ran out.
    return s.raised.wait_for(lock, duration, [&s] { return s.isRaised; });
}

}  // namespace vesk::tool::stop_signal
