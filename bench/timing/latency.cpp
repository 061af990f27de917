/*
 * Times, for one dome and one bare thread in turn, the gap from a start command returning (or the
 * bare worker being signalled) to that side's first repeat send. Each sample waits up to 2 s for
 * the side's repeat count to rise, reads the last repeat time from its recorder, then stops that
 * side and sleeps 1 to 3 ms. Any wait that runs out ends the whole measurement with false.
 */
#include <random>

#include "timing/bare_worker.h"
#include "timing/dome_set.h"
#include "timing/measurements.h"

namespace vesk::bench {
namespace {

constexpr int64_t kBoundMs = 2000;

struct LatencySamples {
    std::vector<double> us;
    std::size_t beforeReturn = 0;  // the worker sent before the caller could take the time

    void add(int64_t returned, int64_t sent) {
        // The time is taken after PtzControl returns, so a send made during the call comes
        // earlier; such a sample is counted and stored as 0. E.g. returned at 1000 ns and sent at
        // 4500 ns gives 3.5 us.
        if (sent < returned) ++beforeReturn;
        us.push_back(sent < returned ? 0.0 : ns_to_us(sent - returned));
    }
};

}  // namespace

bool measure_latency(std::size_t samples, Json& out) {
    DomeSet domes(1, 0);
    PtzDriverInterface* dome = domes.add();
    if (dome == nullptr) return false;
    Recorder& domeSends = domes.recorder(0);
    Recorder floorSends;
    BareWorker floor(floorSends);
    if (!floor.start()) return false;

    // A fixed seed gives the same sequence of pauses on every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> settle(1, 3);
    LatencySamples driver, bare;
    pause_ms(10);
    // Alternate driver and floor so that both see the same machine at the same moments.
    for (std::size_t i = 0; i < samples; ++i) {
        const uint64_t before = domeSends.repeats();
        dome->PtzControl(kUp, nullptr, 0);
        const int64_t returned = now_ns();
        if (!wait_until([&] { return domeSends.repeats() > before; }, kBoundMs)) return false;
        driver.add(returned, domeSends.last_repeat_ns());
        dome->PtzControl(kStop, nullptr, 0);
        pause_ms(settle(random));

        const uint64_t floorBefore = floorSends.repeats();
        floor.repeat();
        const int64_t signalled = now_ns();
        if (!wait_until([&] { return floorSends.repeats() > floorBefore; }, kBoundMs)) return false;
        bare.add(signalled, floorSends.last_repeat_ns());
        floor.idle();
        pause_ms(settle(random));
    }
    floor.stop();

    out.begin("latency");
    out.field("driver_us", summarize(driver.us)).field("floor_us", summarize(bare.us));
    out.field("driver_sent_before_return", static_cast<double>(driver.beforeReturn));
    out.field("floor_sent_before_return", static_cast<double>(bare.beforeReturn));
    out.end();
    return true;
}

}  // namespace vesk::bench
