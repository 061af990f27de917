/*
 * Measures how much stack the library's worker threads use when they call a host's SendFn.
 * probe_send is the SendFn for every dome made here: it ignores the host's own thread, records the
 * largest reserved size, depth at send and deepest use into the shared Seen record, and counts
 * each worker send. measure_worker_stack drives the repeat worker, then the tour worker, waiting
 * on that count before reporting; dome_worker_stack_bytes needs just one worker send to read the
 * reserved size.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "driver_interface.h"
#include "timing/clock.h"
#include "timing/measurements.h"
#include "timing/stack_probe.h"

namespace vesk::bench {
namespace {

// What the probing host saw on the library's workers (the host's own thread is left out).
struct Seen {
    // Guards the three sizes, which only ever grow; workerSends is atomic so wait_for_sends can
    // poll it without the mutex.
    std::mutex mutex;
    std::thread::id host;
    std::size_t reserved = 0;
    std::size_t atSend = 0;
    std::size_t deepest = 0;
    std::atomic<uint64_t> workerSends{0};
};
Seen seen;

// As small a send as a host can have, so that what is measured is the library's part.
int32_t VESK_CALL probe_send(PtzDriverInterface*, uint32_t, uint8_t*, uint32_t, uint32_t) {
    // Sends made on the host's own thread (mode 100 codes such as kStop) are left out, so only
    // worker stacks are recorded.
    if (std::this_thread::get_id() == seen.host) return 0;
    thread_local bool marked = false;
    const std::size_t atSend = stack_depth_here();
    std::size_t deepest = 0;
    // Each worker marks its stack on its first send and reads the depth reached on later ones, so
    // its first send records deepest as 0.
    if (!marked) {
        mark_stack_below_here();
        marked = true;
    } else {
        deepest = deepest_stack_use();
    }
    {
        std::lock_guard<std::mutex> hold(seen.mutex);
        seen.reserved = std::max(seen.reserved, stack_reserved());
        seen.atSend = std::max(seen.atSend, atSend);
        seen.deepest = std::max(seen.deepest, deepest);
    }
    ++seen.workerSends;
    return 0;
}

bool wait_for_sends(uint64_t n) {
    // Gives up after 10 s, polling every 5 ms.
    const int64_t deadline = now_ns() + 10'000'000'000;
    while (seen.workerSends.load() < n)
        if (now_ns() > deadline) return false;
        else pause_ms(5);
    return true;
}

}  // namespace

bool measure_worker_stack(Json& out) {
    seen.host = std::this_thread::get_id();
    PtzDriverInterface* dome = nullptr;
    FactroyCXDrv(&dome, 7, 0, &probe_send, 0);
    if (dome == nullptr) return false;
    dome->SetAddress(1, 1, 0);
    // The repeat worker through several cycles, then the tour worker through several visits.
    dome->PtzControl(kUp, nullptr, 0);
    // Six worker sends span several 200 ms repeat cycles of kUp.
    bool ok = wait_for_sends(6);
    dome->PtzControl(kStop, nullptr, 0);
    const uint64_t before = seen.workerSends.load();
    // Count 2, then per entry preset, first speed, second speed, dwell seconds: preset 1 at 50/50
    // and preset 2 at 60/60, both with dwell 0.
    const uint8_t tour[] = {2, 1, 50, 50, 0, 2, 60, 60, 0};
    // If the repeat sends never arrived, the tour is not started at all.
    ok = ok && dome->PtzControl(kStartTour, tour, sizeof tour) == kHandled && wait_for_sends(before + 20);
    dome->PtzControl(kStopTour, nullptr, 0);
    dome->Release();

    std::lock_guard<std::mutex> hold(seen.mutex);
    out.begin("worker_stack");
    out.field("reserved_bytes", static_cast<double>(seen.reserved));
    out.field("depth_at_send_bytes", static_cast<double>(seen.atSend));
    // Reported as at least the depth at send, since deepest is 0 when every recorded send was a
    // first one.
    out.field("deepest_use_bytes", static_cast<double>(std::max(seen.deepest, seen.atSend)));
    out.end();
    return ok;
}

std::size_t dome_worker_stack_bytes() {
    seen.host = std::this_thread::get_id();
    PtzDriverInterface* dome = nullptr;
    FactroyCXDrv(&dome, 8, 0, &probe_send, 0);
    if (dome == nullptr) return 0;
    dome->SetAddress(1, 1, 0);
    // Seen is shared across calls, so the wait counts from the current total rather than from
    // zero.
    const uint64_t before = seen.workerSends.load();
    dome->PtzControl(kUp, nullptr, 0);
    const bool sent = wait_for_sends(before + 1);
    dome->PtzControl(kStop, nullptr, 0);
    dome->Release();
    std::lock_guard<std::mutex> hold(seen.mutex);
    // Zero when no worker send arrived within 10 s; otherwise the largest reserved size seen by
    // any call so far.
    return sent ? seen.reserved : 0;
}

}  // namespace vesk::bench
