#include <cstring>
#include <new>

#include "driver/speed_dome_driver.h"

namespace vesk::driver {

using platform::LockGuard;

namespace {

// The worker's own start-delay generator: a linear congruential generator seeded with 1 in
// every worker thread and drawn once, so every tour waits the same 41 ms before its first visit.
class StartDelayGenerator {
public:
    uint32_t draw() {
        state_ = state_ * 214013u + 2531011u;
        return (state_ >> 16) & 0x7FFFu;
    }

private:
    uint32_t state_ = 1;
};

}  // namespace

int32_t SpeedDomeDriver::StartTour(const uint8_t* block) {
    LockGuard serialised(tourControlLock);
    const uint8_t count = block[0];
    if (count == 0) return kEmptyTour;

    auto* list = new (std::nothrow) TourEntry[count];
    if (list == nullptr) return kTourNotStarted;
    std::memcpy(list, block + 1, sizeof(TourEntry) * count);

    TourEntry* const replaced = tourList;
    if (tourLock != nullptr) {
        LockGuard hold(*tourLock);
        tourList = list;
        tourCount = count;
    } else {
        tourList = list;
        tourCount = count;
    }
    delete[] replaced;

    if (tourThread.started()) return kHandled;  // the worker reads the new list at its next visit
    if (tourWorkerAbandoned.load()) return kTourNotStarted;

    if (!tourStopEvent.create()) return kTourNotStarted;
    tourLock = new (std::nothrow) platform::RecursiveLock;
    if (tourLock != nullptr) {
        tourLock->init();
        if (tourThread.start(&tour_worker, this)) return kHandled;
        tourLock->destroy();
        delete tourLock;
        tourLock = nullptr;
    }
    tourStopEvent.close();
    return kTourNotStarted;
}

void SpeedDomeDriver::StopTour() {
    LockGuard serialised(tourControlLock);
    if (tourThread.started()) {
        tourStopEvent.set();
        platform::sleep_ms(10);
        bool abandoned = false;
        if (!tourThread.join_for(kStopWaitMs)) {
            tourWorkerAbandoned.store(true);  // before the late visit can reach its send
            abandoned = abandon_worker(tourThread, &abandoned_tour_worker_exit);
            if (!abandoned) tourWorkerAbandoned.store(false);
        }
        tourThread.close();
        if (!abandoned) {
            tourStopEvent.close();
            tourLock->destroy();
            delete tourLock;
            tourLock = nullptr;
        }
    }
    if (tourList != nullptr) {
        // An abandoned worker may still hold the old lock; it checks its stop signal under it
        // before it reads the list.
        if (tourLock != nullptr) {
            LockGuard hold(*tourLock);
            delete[] tourList;
            tourList = nullptr;
        } else {
            delete[] tourList;
            tourList = nullptr;
        }
    }
}

void SpeedDomeDriver::abandoned_tour_worker_exit(void* self) {
    auto* driver = static_cast<SpeedDomeDriver*>(self);
    {
        LockGuard serialised(driver->tourControlLock);
        driver->tourStopEvent.close();
        driver->tourLock->destroy();
        delete driver->tourLock;
        driver->tourLock = nullptr;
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
