#ifndef VESK_DRIVER_SETTINGS_SAVER_H
#define VESK_DRIVER_SETTINGS_SAVER_H

#include <atomic>
#include <cstdint>

#include "driver/settings_save_schedule.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/thread.h"

namespace vesk::driver {

inline constexpr const char* kSettingsSection = "Vesk";

// Between two writes of one dome's speed: a stream of changes is written a few times a second.
inline constexpr uint32_t kSaveIntervalMs = 250;
// How long each writer waits for the settings file's lock before it gives up for now: the
// host's thread briefly (it then leaves the write to the saver), the saver longer, and the
// last write at Release longer still, as Release waits for nothing else then (the other domes'
// writes may keep the lock busy for a while), yet within its 1000 ms bound for the saver.
inline constexpr uint32_t kCallerLockWaitMs = 20;
inline constexpr uint32_t kSaverLockWaitMs = 100;
inline constexpr uint32_t kFinalLockWaitMs = 500;

// Stores one dome's speed in the settings file without making the host wait: the caller's own
// thread writes when the file's lock is free at once and no write of this dome is under way or
// was made in the last interval; otherwise the saver, a thread of the dome's own started for
// the purpose, writes once the interval is over, and again every interval while the file stays
// busy. Every writer writes the latest speed, read once it holds the file's lock, so the file
// always ends with the host's last speed. No lock is shared with any other dome.
class SettingsSaver {
public:
    // source: the speed to store; key: the dome's key in the file. Both outlive the saver.
    SettingsSaver(const std::atomic<uint16_t>& source, const char* key);
    ~SettingsSaver() = default;
    SettingsSaver(const SettingsSaver&) = delete;
    SettingsSaver& operator=(const SettingsSaver&) = delete;

    // False when the saver's wake-up cannot be made.
    bool create();
    // The host set a new speed (source holds it already).
    void save();
    // The dome is going: a deferred write goes at once, with kFinalLockWaitMs for the file's
    // lock, and is dropped when that does not suffice; the saver then ends. The owner joins
    // thread() afterwards.
    void close();
    platform::Thread& thread() { return thread_; }

private:
    enum class Step { Write, Wait, End };
    static void run(void* self);
    void serve();
    // What the saver does next, and for how long it waits; takes lock_.
    Step next_step(uint32_t& waitMs, uint32_t& lockWaitMs);
    // Under lock_: the saver ends.
    Step end();
    // Under lock_: a write for the saver to make. False when its thread cannot start.
    bool hand_to_saver();
    // Writes the latest speed, waiting at most lockWaitMs for the file's lock. True unless the
    // file was busy.
    bool write(uint32_t lockWaitMs);

    const std::atomic<uint16_t>& source_;
    const char* key_;
    // Guards what follows; never held while the file is written, nor by two domes.
    platform::RecursiveLock lock_;
    SaveSchedule schedule_{kSaveIntervalMs};
    bool pending_ = false;   // a change not yet written, left to the saver
    bool running_ = false;   // the saver runs and looks at pending_ before it ends
    bool closing_ = false;
    platform::Event wake_;   // set by close()
    platform::Thread thread_;
};

}  // namespace vesk::driver

#endif
