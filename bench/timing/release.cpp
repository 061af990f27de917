#include "timing/bare_worker.h"
#include "timing/dome_set.h"
#include "timing/measurements.h"

namespace vesk::bench {
namespace {

constexpr int64_t kBoundMs = 2000;
constexpr int64_t kSettleMs = 2;  // lets the workers reach their waits before a stop is timed

template <typename Action>
double timed_us(Action action) {
    const int64_t start = now_ns();
    action();
    return ns_to_us(now_ns() - start);
}

struct Pair {
    std::vector<double> driver, floor;
};

// One Release of a fresh dome beside one stop of a fresh bare thread in the same state.
bool release_once(bool repeating, Pair& into) {
    DomeSet domes(1, 0);
    PtzDriverInterface* dome = domes.add();
    Recorder floorSends;
    BareWorker floor(floorSends);
    if (dome == nullptr || !floor.start()) return false;
    if (repeating) {
        dome->PtzControl(kUp, nullptr, 0);
        floor.repeat();
        const bool both = wait_until(
            [&] { return domes.recorder(0).repeats() > 0 && floorSends.repeats() > 0; }, kBoundMs);
        if (!both) return false;
    }
    pause_ms(kSettleMs);
    into.driver.push_back(timed_us([&] { domes.release(0); }));
    into.floor.push_back(timed_us([&] { floor.stop(); }));
    return true;
}

// StopTour while the tour worker dwells, beside a bare thread's signal, 10 ms pause and join.
bool tour_stop_once(Pair& into) {
    DomeSet domes(1, 0);
    PtzDriverInterface* dome = domes.add();
    Recorder floorSends;
    BareWorker floor(floorSends);
    if (dome == nullptr || !floor.start()) return false;
    // One entry: preset 1, speeds 50 %, dwell 10 s; the first visit comes after 41 ms.
    const uint8_t tour[5] = {1, 1, 50, 50, 10};
    if (dome->PtzControl(kStartTour, tour, sizeof tour) != kHandled) return false;
    if (!wait_until([&] { return domes.recorder(0).directs() > 0; }, kBoundMs)) return false;
    pause_ms(kSettleMs);
    into.driver.push_back(timed_us([&] { dome->PtzControl(kStopTour, nullptr, 0); }));
    into.floor.push_back(timed_us([&] { floor.stop(std::chrono::milliseconds(10)); }));
    dome->PtzControl(kStop, nullptr, 0);
    return true;
}

}  // namespace

bool measure_release(std::size_t samples, std::size_t tourSamples, Json& out) {
    Pair idle, repeating, tourStop;
    for (std::size_t i = 0; i < samples; ++i)
        if (!release_once(false, idle) || !release_once(true, repeating)) return false;
    for (std::size_t i = 0; i < tourSamples; ++i)
        if (!tour_stop_once(tourStop)) return false;

    out.begin("release");
    out.begin("idle").field("driver_us", summarize(idle.driver)).field("floor_us", summarize(idle.floor)).end();
    out.begin("repeating")
        .field("driver_us", summarize(repeating.driver))
        .field("floor_us", summarize(repeating.floor))
        .end();
    out.begin("tour_stop")
        .field("driver_us", summarize(tourStop.driver))
        .field("floor_us", summarize(tourStop.floor))
        .end();
    out.end();
    return true;
}

}  // namespace vesk::bench
