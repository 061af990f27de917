#ifndef VESK_BENCH_TIMING_MEASUREMENTS_H
#define VESK_BENCH_TIMING_MEASUREMENTS_H

#include <cstddef>

#include "timing/stats.h"

namespace vesk::bench {

// Each adds its figures, driver and floor side by side, to the open object of out.
// False when the driver could not be driven at all (no object, no send within bounds).

// From PtzControl(1) returning to the repeat worker's first send; floor: a bare thread
// woken by an event.
bool measure_latency(std::size_t samples, Json& out);
// Intervals between repeated sends of `domes` domes repeating at once, and the drift of
// the n-th send from n periods; floor: as many bare threads doing the same timed waits.
bool measure_cadence(std::size_t domes, double seconds, bool keepIntervals, Json& out);
// Release of an idle and of a repeating object, and the tour stop; floor: a bare thread's
// signal and join (with the tour stop's 10 ms pause for the tour stop).
bool measure_release(std::size_t samples, std::size_t tourSamples, Json& out);
// Creation time, memory and CPU of `domes` domes, idle and then repeating; with floor set,
// the same for as many bare threads (run in a process of its own).
bool measure_scale(std::size_t domes, double idleSeconds, double repeatSeconds, bool floor,
                   Json& out);
// How many domes (or bare threads with the dome worker's stack size, with floor set) one
// process can hold, up to limit.
bool measure_capacity(std::size_t limit, bool floor, Json& out);
// The stack a dome's worker reserves and how much of it the library uses, down to the deepest
// byte touched while repeating and touring, with a host whose SendFn does nothing.
bool measure_worker_stack(Json& out);
// The cost of PtzControl(9) (sent at once, no event touched), `rounds` rounds of `calls` calls,
// nanoseconds per call; it compares builds of the library (the report has no floor for it).
bool measure_direct_send(std::size_t rounds, std::size_t calls, Json& out);
// domes given one speed each by threads host threads: threads saving adds, time to the file,
// the call's cost (also with the file's lock held by another process, on POSIX).
bool measure_settings(std::size_t domes, std::size_t threads, Json& out);
// The stack a dome's worker reserves, for floors that run bare threads of the same size;
// 0 when no dome could be driven.
std::size_t dome_worker_stack_bytes();

}  // namespace vesk::bench

#endif
