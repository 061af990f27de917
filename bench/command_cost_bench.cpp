// What one PtzControl call costs the host's thread, beside the least that the same work
// can cost here: an uncontended re-entrant lock taken and released around the pure encoder
// building the same frames (and, for a direct send, the same call of the same SendFn).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

#include "allocation_counter.h"
#include "timing/bare_worker.h"
#include "driver/command_encoder.h"
#include "driver_interface.h"

namespace {

constexpr uint32_t kPort = 1;
constexpr uint8_t kAddress = 1;
constexpr uint16_t kSpeedWord = 20046;
constexpr uint8_t kPreset = 3;

int32_t VESK_CALL discard(PtzDriverInterface*, uint32_t, uint8_t*, uint32_t, uint32_t) { return 0; }

// A no-op SendFn the compiler cannot see through, as the library cannot.
SendFn volatile noOpSend = &discard;

const uint8_t* param_for(uint32_t code) {
    static const uint8_t preset[4] = {kPreset, 0, 0, 0};
    return code == vesk::kGotoPreset ? preset : nullptr;
}

void PtzControl(benchmark::State& state) {
    const auto code = static_cast<uint32_t>(state.range(0));
    PtzDriverInterface* dome = nullptr;
    if (FactroyCXDrv(&dome, 1, 0, noOpSend, 0) == nullptr) {
        state.SkipWithError("FactroyCXDrv made no object");
        return;
    }
    dome->SetAddress(kPort, kAddress, 0);
    const uint8_t* param = param_for(code);
    const uint32_t length = param != nullptr ? 4 : 0;

    vesk::bench::start_counting_allocations();
    for (auto _ : state) benchmark::DoNotOptimize(dome->PtzControl(code, param, length));
    const uint64_t allocations = vesk::bench::stop_counting_allocations();

    dome->PtzControl(vesk::kStop, nullptr, 0);
    dome->Release();
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

// The floor: the same lock kind as the object's lock, the same frames from the same encoder
// and, where PtzControl sends at once, the same SendFn call.
void Floor(benchmark::State& state) {
    const auto code = static_cast<uint32_t>(state.range(0));
    std::recursive_mutex lock;
    uint8_t frame[vesk::driver::kFrameBufferSize] = {vesk::driver::kStartByte, kAddress};
    const uint8_t parameter = code == vesk::kGotoPreset ? kPreset : 0;
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> hold(lock);
        const auto encoded = vesk::driver::encode_command(code, kAddress, kSpeedWord, parameter, frame);
        if (encoded.delivery != vesk::driver::Delivery::Armed)
            benchmark::DoNotOptimize(noOpSend(nullptr, kPort, frame, encoded.length, 100));
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
    }
}

// The floor with the worker hand-over too: the same lock, frames and send, plus setting or
// clearing the event of a bare thread that waits like the repeat worker (and, when armed,
// wakes and does the same work). Codes that arm or stop the repeat only.
void FloorWithWorker(benchmark::State& state) {
    const auto code = static_cast<uint32_t>(state.range(0));
    vesk::bench::Recorder recorder;
    vesk::bench::BareWorker worker(recorder);
    if (!worker.start()) {
        state.SkipWithError("no thread");
        return;
    }
    uint8_t frame[vesk::driver::kFrameBufferSize] = {vesk::driver::kStartByte, kAddress};
    const uint8_t parameter = code == vesk::kGotoPreset ? kPreset : 0;
    const auto build = [&] {
        const auto encoded = vesk::driver::encode_command(code, kAddress, kSpeedWord, parameter, frame);
        if (encoded.delivery != vesk::driver::Delivery::Armed)
            benchmark::DoNotOptimize(noOpSend(nullptr, kPort, frame, encoded.length, 100));
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
    };
    for (auto _ : state) {
        if (code == vesk::kStop)
            worker.idle_with(build);
        else
            worker.repeat_with(build);
    }
    worker.idle();
    worker.stop();
}

// Making and releasing one dome: not on the command path, but it shows that the allocation
// count above sees the library's allocations.
void CreateRelease(benchmark::State& state) {
    uint64_t allocations = 0;
    for (auto _ : state) {
        PtzDriverInterface* dome = nullptr;
        vesk::bench::start_counting_allocations();
        FactroyCXDrv(&dome, 1, 0, noOpSend, 0);
        allocations += vesk::bench::stop_counting_allocations();
        if (dome == nullptr) {
            state.SkipWithError("FactroyCXDrv made no object");
            return;
        }
        dome->Release();
    }
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

// 9: built and sent at once. 1: built and handed to the repeat worker. 16: stop, sent at
// once. 25: go to preset, sent at once and armed.
#define VESK_CODES Arg(vesk::kOneShot)->Arg(vesk::kUp)->Arg(vesk::kStop)->Arg(vesk::kGotoPreset)
BENCHMARK(PtzControl)->VESK_CODES;
BENCHMARK(Floor)->VESK_CODES;
BENCHMARK(FloorWithWorker)->Arg(vesk::kUp)->Arg(vesk::kStop)->Arg(vesk::kGotoPreset);
BENCHMARK(CreateRelease);

}  // namespace

BENCHMARK_MAIN();
