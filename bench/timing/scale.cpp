/*
 * Measures many domes, or as many bare threads with a dome worker's stack, in one process:
 * creation time per item, memory added by creation, CPU while idle and while repeating, repeat
 * sends per second and the time to stop and release them all. Fleet gives both kinds the same
 * steps, so measure_scale runs one sequence for either. Each CPU window follows a 1 s settle and
 * reads process CPU and the fleet's send counters at both ends. For domes, a second round then
 * times creation when the settings file already holds a speed for every dome.
 */
#include <filesystem>
#include <fstream>
#include <memory>

#include "timing/bare_worker.h"
#include "timing/dome_set.h"
#include "timing/measurements.h"
#include "timing/process_usage.h"

namespace vesk::bench {
namespace {

constexpr int64_t kSettleMs = 1000;

// The same steps for domes and for bare threads.
struct Fleet {
    virtual ~Fleet() = default;
    virtual bool add() = 0;
    virtual void repeat_all() = 0;
    virtual void stop_all() = 0;  // the stop command, then release
    virtual uint64_t sends() const = 0;
};

struct Domes final : Fleet {
    // The DomeSet is sized to n, so an add past n fails.
    explicit Domes(std::size_t n) : set(n, 0) {}
    bool add() override { return set.add() != nullptr; }
    void repeat_all() override {
        for (std::size_t i = 0; i < set.size(); ++i) set.dome(i)->PtzControl(kUp, nullptr, 0);
    }
    void stop_all() override {
        // Each dome gets the stop command before the whole set is released.
        for (std::size_t i = 0; i < set.size(); ++i) set.dome(i)->PtzControl(kStop, nullptr, 0);
        set.release_all();
    }
    uint64_t sends() const override {
        uint64_t total = 0;
        for (std::size_t i = 0; i < set.size(); ++i)
            total += set.recorder(i).repeats();
        return total;
    }
    DomeSet set;
};

struct BareThreads final : Fleet {
    // The same stack as a dome's worker reserves.
    explicit BareThreads(std::size_t n) : recorders(new Recorder[n]), stackBytes(dome_worker_stack_bytes()) {
        workers.reserve(n);
    }
    bool add() override {
        // Worker i writes recorders[i], since the index is the count of workers started so far;
        // sends sums exactly those recorders.
        auto worker = std::make_unique<BareWorker>(recorders[workers.size()]);
        if (stackBytes == 0 || !worker->start(stackBytes)) return false;
        workers.push_back(std::move(worker));
        return true;
    }
    void repeat_all() override {
        for (auto& w : workers) w->repeat();
    }
    void stop_all() override {
        // All workers go idle before any is stopped.
        for (auto& w : workers) w->idle();
        for (auto& w : workers) w->stop();
    }
    uint64_t sends() const override {
        uint64_t total = 0;
        for (std::size_t i = 0; i < workers.size(); ++i) total += recorders[i].repeats();
        return total;
    }
    std::unique_ptr<Recorder[]> recorders;
    std::size_t stackBytes;
    std::vector<std::unique_ptr<BareWorker>> workers;
};

// CPU used over a window, as a percentage of one core.
double cpu_percent(double seconds, uint64_t* sends, const Fleet& fleet) {
    const ProcessUsage before = process_usage();
    const uint64_t sentBefore = fleet.sends();
    const int64_t start = now_ns();
    pause_ms(static_cast<int64_t>(seconds * 1000.0));
    const double wall = ns_to_ms(now_ns() - start) / 1e3;
    const ProcessUsage after = process_usage();
    if (sends != nullptr) *sends = fleet.sends() - sentBefore;
    // Divides by measured wall time rather than the requested window; e.g. 0.5 CPU seconds over 10
    // s gives 5 %, and several busy cores can push it past 100.
    return (after.cpuSeconds - before.cpuSeconds) / wall * 100.0;
}

// Every dome's speed stored, as a host that has run a while has it: each creation reads the
// settings file, which now holds one line per dome.
bool write_stored_speeds(std::size_t count) {
    std::error_code error;
    std::filesystem::create_directories("ini", error);
    std::ofstream file("ini/PTZ.ini", std::ios::trunc);
    file << "[Vesk]\r\n";
    // Lines are numbered 1..count with CRLF endings, all with the same value; false when the
    // stream failed at any write.
    for (std::size_t i = 1; i <= count; ++i) file << i << "=20046\r\n";
    return static_cast<bool>(file);
}

// Creation times of count domes when the settings file holds all their speeds.
std::vector<double> create_with_stored_speeds(std::size_t count) {
    std::vector<double> createUs;
    if (!write_stored_speeds(count)) return createUs;
    DomeSet domes(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const int64_t one = now_ns();
        // The first failed creation ends the series, so fewer than count times may come back.
        if (domes.add() == nullptr) break;
        createUs.push_back(ns_to_us(now_ns() - one));
    }
    domes.release_all();
    std::error_code error;
    // The file is removed once the domes are released; a missing file is ignored through the error
    // code.
    std::filesystem::remove("ini/PTZ.ini", error);
    return createUs;
}

}  // namespace

bool measure_scale(std::size_t count, double idleSeconds, double repeatSeconds, bool floor, Json& out) {
    std::unique_ptr<Fleet> fleet;
    if (floor)
        fleet = std::make_unique<BareThreads>(count);
    else
        fleet = std::make_unique<Domes>(count);

    std::vector<double> createUs;
    createUs.reserve(count);
    const ProcessUsage before = process_usage();
    const int64_t start = now_ns();
    for (std::size_t i = 0; i < count; ++i) {
        const int64_t one = now_ns();
        // A failed creation ends the measurement with false before anything is written.
        if (!fleet->add()) return false;
        createUs.push_back(ns_to_us(now_ns() - one));
    }
    const double createMs = ns_to_ms(now_ns() - start);
    const ProcessUsage made = process_usage();

    pause_ms(kSettleMs);
    const double idleCpu = cpu_percent(idleSeconds, nullptr, *fleet);
    fleet->repeat_all();
    pause_ms(kSettleMs);
    uint64_t sends = 0;
    const double repeatCpu = cpu_percent(repeatSeconds, &sends, *fleet);
    const int64_t stopStart = now_ns();
    fleet->stop_all();
    const double stopMs = ns_to_ms(now_ns() - stopStart);
    // The first fleet must be gone before create_with_stored_speeds builds its own DomeSet, which
    // throws while another one lives.
    fleet.reset();
    std::vector<double> storedCreateUs;
    if (!floor) storedCreateUs = create_with_stored_speeds(count);

    const double n = static_cast<double>(count);
    out.begin(std::string(floor ? "floor" : "driver") + "_" + std::to_string(count));
    out.field("count", n);
    out.field("create_ms", createMs).field("create_us", summarize(createUs));
    // Memory is sampled before the first add and after the last; e.g. 50,000,000 more resident
    // bytes over 1000 items gives 50,000 each.
    out.field("resident_bytes_each", (made.residentBytes - before.residentBytes) / n);
    out.field("address_bytes_each", (made.addressBytes - before.addressBytes) / n);
    out.field("idle_cpu_percent", idleCpu).field("idle_seconds", idleSeconds);
    out.field("repeat_cpu_percent", repeatCpu).field("repeat_seconds", repeatSeconds);
    // Divided by the requested window, while the CPU figures use measured wall time.
    out.field("repeat_sends_per_second", static_cast<double>(sends) / repeatSeconds);
    out.field("stop_and_release_ms", stopMs);
    if (!floor) out.field("create_us_with_stored_speeds", summarize(storedCreateUs));
    out.end();
    return true;
}

}  // namespace vesk::bench
