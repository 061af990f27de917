#include <cstring>
#include <new>

#include "driver/speed_dome_driver.h"

namespace vesk::driver {

using platform::LockGuard;

namespace {

// The worker's own start-delay generator: a linear congruential generator seeded with 1 in
// every worker thread and drawn once, so every tour waits the same 41 ms before its first visit.
// A generator of its own, not rand(): it gives the delay of the C runtime's per-thread
// generator, which starts from 1 in every thread, without drawing from the host's sequence.
class StartDelayGenerator {
public:
    uint32_t draw() {
        state_ = state_ * 214013u + 2531011u;
        return (state_ >> 16) & 0x7FFFu;
    }

private:
    uint32_t state_ = 1;
};

// Between the stop signal and the bounded wait for the worker: a worker between visits sees
// the signal and ends within it, so the wait rarely starts on a worker that still runs.
constexpr uint32_t kStopSignalPauseMs = 10;

// Holds the tour lock, when a tour worker exists to read the list under it, for one scope.
class TourListGuard {
public:
    explicit TourListGuard(platform::RecursiveLock* lock) : lock_(lock) {
        if (lock_ != nullptr) lock_->lock();
    }
    ~TourListGuard() {
        if (lock_ != nullptr) lock_->unlock();
    }
    TourListGuard(const TourListGuard&) = delete;
    TourListGuard& operator=(const TourListGuard&) = delete;

private:
    platform::RecursiveLock* lock_;
};

}  // namespace

void SpeedDomeDriver::free_tour_worker_resources() {
    tourStopEvent.close();
    delete tourLock;
    tourLock = nullptr;
}

int32_t SpeedDomeDriver::start_tour(const uint8_t* block) {
    LockGuard serialised(tourControlLock);
    const uint8_t count = block[0];
    if (count == 0) return kEmptyTour;

    auto* list = new (std::nothrow) TourEntry[count];
    if (list == nullptr) return kTourNotStarted;
    std::memcpy(list, block + 1, sizeof(TourEntry) * count);

    TourEntry* const replaced = tourList;
    {
        TourListGuard hold(tourLock);
        tourList = list;
        tourCount = count;
    }
    delete[] replaced;

    if (tourThread.started()) return kHandled;  // the worker reads the new list at its next visit
    if (tourWorkerAbandoned.load()) return kTourNotStarted;

    if (tourStopEvent.create()) {
        tourLock = new (std::nothrow) platform::RecursiveLock;
        if (tourLock != nullptr && tourThread.start(&tour_worker, this)) return kHandled;
    }
    free_tour_worker_resources();
    return kTourNotStarted;
}

void SpeedDomeDriver::stop_tour() {
    LockGuard serialised(tourControlLock);
    if (tourThread.started()) {
        tourStopEvent.set();
        platform::sleep_ms(kStopSignalPauseMs);
        bool abandoned = false;
        if (!tourThread.join_for(kStopWaitMs)) {
            tourWorkerAbandoned.store(true);  // before the late visit can reach its send
            abandoned = abandon_worker(tourThread, &abandoned_tour_worker_exit);
            if (!abandoned) tourWorkerAbandoned.store(false);
        }
        tourThread.close();
        if (!abandoned) free_tour_worker_resources();
    }
    if (tourList != nullptr) {
        // An abandoned worker may still hold the old lock; it checks its stop signal under it
        // before it reads the list.
        TourListGuard hold(tourLock);
        delete[] tourList;
        tourList = nullptr;
    }
}

void SpeedDomeDriver::abandoned_tour_worker_exit(void* self) {
    auto* driver = static_cast<SpeedDomeDriver*>(self);
    {
        LockGuard serialised(driver->tourControlLock);
        driver->free_tour_worker_resources();
        driver->tourWorkerAbandoned.store(false);
    }
    driver->drop_lifetime_ref();
}

void SpeedDomeDriver::tour_worker(void* self) {
    auto* driver = static_cast<SpeedDomeDriver*>(self);
    platform::Event& stop = driver->tourStopEvent;

    StartDelayGenerator generator;
    const uint32_t startDelayMs = generator.draw() % 64;
    if (stop.wait_for(startDelayMs) != platform::WaitResult::TimedOut) return;

    int32_t index = -1;
    for (;;) {
        ++index;
        uint8_t preset = 0;
        uint32_t dwellMs = 0;
        {
            LockGuard hold(*driver->tourLock);
            if (stop.wait_for(0) == platform::WaitResult::Signalled) return;
            if (index >= driver->tourCount) index = 0;
            const TourEntry entry = driver->tourList[index];
            driver->speedWord.store(static_cast<uint16_t>(entry.firstSpeed | (entry.secondSpeed << 8)));
            dwellMs = entry.dwellSeconds * 1000u;
            preset = entry.preset;
        }
        const uint8_t block[4] = {preset, 0, 0, 0};
        (void)driver->control(kGotoPreset, block, sizeof block, true);
        if (stop.wait_for(dwellMs) != platform::WaitResult::TimedOut) return;
    }
}

}  // namespace vesk::driver
