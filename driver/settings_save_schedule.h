#ifndef VESK_DRIVER_SETTINGS_SAVE_SCHEDULE_H
#define VESK_DRIVER_SETTINGS_SAVE_SCHEDULE_H

#include <cstdint>

namespace vesk::driver {

// When one dome's speed goes to the settings file: at most one write per interval, so that a
// stream of speed changes costs a few writes a second, and the last change is always written.
// Pure: the caller passes the time (milliseconds on a monotonic clock), so that tests drive it.
class SaveSchedule {
public:
    explicit constexpr SaveSchedule(uint32_t intervalMs) : intervalMs_(intervalMs) {}

    // Milliseconds from now until a write may start: 0 when the last one started at least an
    // interval ago (or there was none).
    constexpr uint32_t wait_before_write(uint64_t nowMs) const {
        if (!attempted_ || nowMs >= lastAttemptMs_ + intervalMs_) return 0;
        return static_cast<uint32_t>(lastAttemptMs_ + intervalMs_ - nowMs);
    }
    // A write was tried at nowMs (written, or found the file busy, or failed).
    constexpr void attempted(uint64_t nowMs) {
        attempted_ = true;
        lastAttemptMs_ = nowMs;
    }

private:
    uint32_t intervalMs_;
    bool attempted_ = false;
    uint64_t lastAttemptMs_ = 0;
};

}  // namespace vesk::driver

#endif
