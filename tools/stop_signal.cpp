/*
 * A process-wide stop flag that any thread or a signal can raise once, with a reason and an exit
 * code, for others to poll or wait on. install blocks SIGINT, SIGTERM and SIGHUP and hands them to
 * a detached thread that raises the flag. Threads inherit the signal mask, so install must run
 * before other threads start. All state sits under one mutex.
 */
#include "tools/stop_signal.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace vesk::tool::stop_signal {
namespace {

std::mutex gMutex;
std::condition_variable gRaised;
std::string gReason;
int gExitCode = 0;
bool gIsRaised = false;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void install() {
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        while (true) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            // The exit code follows the shell convention of 128 plus the signal number, so SIGINT
            // gives 130.
            raise(signal == SIGINT ? "interrupted (Ctrl-C)" : "terminated by a signal",
                  128 + signal);
        }
    }).detach();
}

void raise(const std::string& why, int exitCode) {
    {
        std::lock_guard lock(gMutex);
        // The first raise wins, and later calls change neither the reason nor the code.
        if (gIsRaised) return;
        gIsRaised = true;
        gReason = why;
        gExitCode = exitCode;
    }
    gRaised.notify_all();
}

bool raised() {
    std::lock_guard lock(gMutex);
    return gIsRaised;
}

std::string reason() {
    std::lock_guard lock(gMutex);
    return gReason;
}

int exit_code() {
    std::lock_guard lock(gMutex);
    return gExitCode;
}

bool wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(gMutex);
    // The predicate returns at once if the flag is already raised and guards against spurious
    // wake-ups.
    return gRaised.wait_for(lock, duration, [] { return gIsRaised; });
}

}  // namespace vesk::tool::stop_signal
