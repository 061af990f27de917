/*
 * Counts how many driver domes, or bare threads with a dome worker's stack size, one process can
 * start up to a limit. Process usage is sampled before starting and again while all of them still
 * live, and the growth in address space over the count gives the cost of each. Everything is
 * stopped or released before the figures are written.
 */
#include <memory>

#include "timing/bare_worker.h"
#include "timing/dome_set.h"
#include "timing/measurements.h"
#include "timing/process_usage.h"

namespace vesk::bench {

bool measure_capacity(std::size_t limit, bool floor, Json& out) {
    const ProcessUsage before = process_usage();
    const int64_t start = now_ns();
    std::size_t made = 0;
    ProcessUsage full;
    std::size_t stackBytes = 0;
    // A zero stack size means no dome could be driven, so nothing is measured and false is
    // returned.
    if (floor) {
        stackBytes = dome_worker_stack_bytes();
        if (stackBytes == 0) return false;
        // The recorders are declared before the workers, so the worker vector is destroyed first
        // and never outlives the recorders its workers write to.
        std::unique_ptr<Recorder[]> recorders(new Recorder[limit]);
        std::vector<std::unique_ptr<BareWorker>> workers;
        workers.reserve(limit);
        for (; made < limit; ++made) {
            auto worker = std::make_unique<BareWorker>(recorders[made]);
            if (!worker->start(stackBytes)) break;
            workers.push_back(std::move(worker));
        }
        full = process_usage();
        for (auto& w : workers) w->stop();
    } else {
        // DomeSet throws when limit exceeds 0x10000 or while another set lives; this one is
        // destroyed at the end of the block.
        DomeSet domes(limit, 0);
        while (made < limit && domes.add() != nullptr) ++made;
        full = process_usage();
        domes.release_all();
    }
    const double seconds = ns_to_ms(now_ns() - start) / 1e3;

    out.begin(floor ? "capacity_floor" : "capacity_driver");
    out.field("limit", static_cast<double>(limit)).field("made", static_cast<double>(made));
    out.field("reached_limit", made == limit ? "yes" : "no");
    out.field("address_bytes_used", full.addressBytes).field("resident_bytes", full.residentBytes);
    out.field("stack_bytes", static_cast<double>(floor ? stackBytes : dome_worker_stack_bytes()));
    // E.g. 2,000,000,000 more address bytes over 1000 made gives 2,000,000 each; none made gives
    // 0.
    out.field("address_bytes_each", made != 0 ? (full.addressBytes - before.addressBytes) / static_cast<double>(made) : 0.0);
    out.field("seconds", seconds);
    out.end();
    return made > 0;
}

}  // namespace vesk::bench
