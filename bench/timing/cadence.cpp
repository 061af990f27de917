#include <algorithm>
#include <cmath>
#include <memory>

#include "timing/bare_worker.h"
#include "timing/dome_set.h"
#include "timing/measurements.h"

namespace vesk::bench {
namespace {

struct Cadence {
    std::vector<double> intervalsMs;
    Summary intervals;
    std::vector<double> finalDriftMs;  // per thread: where its last send fell against n periods
    double worstDriftMs = 0;           // the largest departure at any send of any thread
};

// Drift: how the n-th send of one thread departs from its first send plus n periods, the
// period being the median interval of all threads.
Cadence analyse(const std::vector<const std::vector<int64_t>*>& sendTimes) {
    Cadence c;
    for (const auto* times : sendTimes)
        for (std::size_t i = 1; i < times->size(); ++i)
            c.intervalsMs.push_back(ns_to_ms((*times)[i] - (*times)[i - 1]));
    c.intervals = summarize(c.intervalsMs);
    const double period = c.intervals.median;
    for (const auto* times : sendTimes) {
        if (times->size() < 2) continue;
        double drift = 0;
        for (std::size_t n = 1; n < times->size(); ++n) {
            drift = ns_to_ms((*times)[n] - times->front()) - static_cast<double>(n) * period;
            c.worstDriftMs = std::max(c.worstDriftMs, std::abs(drift));
        }
        c.finalDriftMs.push_back(drift);
    }
    return c;
}

void write(const std::string& name, const Cadence& c, double seconds, bool keepIntervals, Json& out) {
    out.begin(name);
    out.field("interval_ms", c.intervals);
    // Lateness past the nominal 200 ms: the part of each interval that timing noise and the
    // work of the cycle add.
    std::vector<double> late;
    late.reserve(c.intervalsMs.size());
    for (double ms : c.intervalsMs) late.push_back((ms - 200.0) * 1e3);
    out.field("late_us", summarize(late));
    std::vector<double> drifts;
    for (double d : c.finalDriftMs) drifts.push_back(std::abs(d));
    out.field("final_drift_abs_ms", summarize(drifts));
    out.field("worst_drift_ms", c.worstDriftMs);
    out.field("seconds", seconds);
    if (keepIntervals) out.array("intervals", c.intervalsMs);
    out.end();
}

}  // namespace

bool measure_cadence(std::size_t domeCount, double seconds, bool keepIntervals, Json& out) {
    const auto keep = static_cast<std::size_t>(seconds * 5.0) + 16;
    DomeSet domes(domeCount, keep);
    std::unique_ptr<Recorder[]> floorSends(new Recorder[domeCount]);
    std::vector<std::unique_ptr<BareWorker>> floors;
    for (std::size_t i = 0; i < domeCount; ++i) {
        if (domes.add() == nullptr) return false;
        floorSends[i].reserve(keep);
        floors.push_back(std::make_unique<BareWorker>(floorSends[i]));
        if (!floors.back()->start()) return false;
    }
    pause_ms(20);

    // Both sides run at once, interleaved, so that both see the same machine throughout.
    for (std::size_t i = 0; i < domeCount; ++i) {
        domes.dome(i)->PtzControl(kUp, nullptr, 0);
        floors[i]->repeat();
    }
    pause_ms(static_cast<int64_t>(seconds * 1000.0));
    for (std::size_t i = 0; i < domeCount; ++i) {
        domes.dome(i)->PtzControl(kStop, nullptr, 0);
        floors[i]->idle();
    }
    for (auto& floor : floors) floor->stop();
    domes.release_all();

    std::vector<const std::vector<int64_t>*> driverTimes, floorTimes;
    for (std::size_t i = 0; i < domeCount; ++i) {
        driverTimes.push_back(&domes.recorder(i).times());
        floorTimes.push_back(&floorSends[i].times());
    }
    out.begin("cadence_" + std::to_string(domeCount));
    out.field("domes", static_cast<double>(domeCount));
    write("driver", analyse(driverTimes), seconds, keepIntervals, out);
    write("floor", analyse(floorTimes), seconds, keepIntervals, out);
    out.end();
    return true;
}

}  // namespace vesk::bench
