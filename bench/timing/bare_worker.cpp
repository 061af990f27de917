/*
 * Runs the worker loop: each cycle waits up to waitMs_ for the event, then, under the lock that
 * repeat_with and idle_with take, clears the event and records a time if Repeating.
 */
#include "timing/bare_worker.h"

namespace vesk::bench {

BareWorker::~BareWorker() {
    if (thread_.joinable()) stop();
}

bool BareWorker::start(std::size_t stackBytes) {
    return thread_.start([](void* self) { static_cast<BareWorker*>(self)->run(); }, this, stackBytes);
}

void BareWorker::signal() {
    std::lock_guard<std::mutex> hold(eventMutex_);
    signalled_ = true;
    eventChanged_.notify_all();
}

void BareWorker::reset() {
    std::lock_guard<std::mutex> hold(eventMutex_);
    signalled_ = false;
}

// Exit and a 1 ms wait are set before the signal, so the woken loop sees Exit and returns.
void BareWorker::stop(std::chrono::milliseconds pauseBeforeJoin) {
    waitMs_.store(1);
    state_.store(Exit);
    signal();
    if (pauseBeforeJoin.count() > 0) std::this_thread::sleep_for(pauseBeforeJoin);
    thread_.join();
}

void BareWorker::run() {
    if (state_.load() == Exit) return;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(eventMutex_);
            eventChanged_.wait_for(hold, std::chrono::milliseconds(waitMs_.load()),
                                   [this] { return signalled_; });
        }
        {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            if (state_.load() == Repeating) {
                // Cleared here, the event lets the next wait run its full waitMs_, so cycles come
                // once per period until signalled again.
                reset();
                recorder_.note_repeat(now_ns());
            }
        }
        if (state_.load() == Exit) return;
    }
}

}  // namespace vesk::bench
