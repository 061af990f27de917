#ifndef VESK_DRIVER_SETTINGS_SAVER_H
#define VESK_DRIVER_SETTINGS_SAVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/settings_save_schedule.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/settings_file.h"
#include "platform/thread.h"

namespace vesk::driver {

inline constexpr const char* kSettingsSection = "Vesk";

// Between two writes of the file: the changes of a burst go in one write.
inline constexpr uint32_t kSaveIntervalMs = 250;
// How long each write waits for the file's lock: the saver briefly, as it tries again;
// Release of a dome whose save is still waiting writes it itself within kReleaseLockWaitMs
// and otherwise leaves it to the saver; the last Release waits longer, as nothing else waits
// for the file then.
inline constexpr uint32_t kSaverLockWaitMs = 100;
inline constexpr uint32_t kReleaseLockWaitMs = 200;
inline constexpr uint32_t kLastReleaseLockWaitMs = 1000;
// A failed write is tried again after kFirstRetryMs, then after twice as long each time, up to
// kLongestRetryMs, for as long as the process lives.
inline constexpr uint32_t kFirstRetryMs = kSaveIntervalMs;
inline constexpr uint32_t kLongestRetryMs = 5000;
// How long the last Release waits for the saver to end, where the platform needs that.
inline constexpr uint32_t kSaverEndWaitMs = 1000;

// One dome's place in the saver. Every field but key is the saver's, under its lock.
struct SavedSpeed {
    char key[21] = {};       // the device id in decimal
    uint16_t speed = 0;      // the newest speed the host set
    uint64_t order = 0;      // when it was set, among all the saver's saves
    bool pending = false;    // not yet in the file
    bool released = false;   // the dome is gone: the saver frees this once it is written
    SavedSpeed* previous = nullptr;  // the pending list, oldest change first
    SavedSpeed* next = nullptr;
};

// What the saver needs from the system, so that tests can slow the disk, refuse a thread and
// set the time.
class SaverSystem {
public:
    virtual platform::WriteResult write(platform::ProfileValues& values, uint32_t lockWaitMs) = 0;
    virtual bool start_worker(platform::ThreadEntry entry, void* arg) = 0;
    // See platform::LibraryWorker.
    virtual void finish_worker(uint32_t ms) = 0;
    virtual void leave_worker() = 0;
    virtual uint64_t now_ms() = 0;
    virtual void report(const char* line) = 0;
    virtual bool process_is_ending() = 0;
    // Removes what a writer killed in the middle of a write left beside the file.
    virtual void clear_leftovers() = 0;

protected:
    SaverSystem() = default;
    ~SaverSystem() = default;
    SaverSystem(const SaverSystem&) = default;
    SaverSystem& operator=(const SaverSystem&) = default;
};

// Stores every dome's speed in the settings file for the whole process, with one worker: a
// speed change records the newest speed and wakes the worker, never waiting for the disk, the
// file's lock or a thread. The worker writes every pending speed in one write of the file, no
// more often than every kSaveIntervalMs, and tries a failed or locked-out write again with
// back-off until it lands; a save is never dropped while the process lives. The worker starts
// at the first speed change and ends once the last dome is gone with nothing left to write.
// Failures are counted and told through the system's report.
class SettingsSaver {
public:
    explicit SettingsSaver(SaverSystem& system) : system_(system) {}
    ~SettingsSaver() = default;
    SettingsSaver(const SettingsSaver&) = delete;
    SettingsSaver& operator=(const SettingsSaver&) = delete;

    // A dome comes, with its key (the device id in decimal). Null when out of memory or when
    // the saver's wake-up cannot be made. The first dome of the process, or the first after all
    // were gone, clears what a killed writer left beside the file.
    SavedSpeed* attach(const char* key);
    // The host set the speed that source now holds. Read under the saver's lock, so that of
    // two changes of one dome the later call stores the newer speed.
    void save(SavedSpeed& entry, const std::atomic<uint16_t>& source);
    // The dome goes. A save of it still pending is written on the caller's thread when the
    // file's lock comes within kReleaseLockWaitMs, else left to the worker. The last dome's
    // Release writes every pending save (kLastReleaseLockWaitMs), says what it could not, and
    // lets the worker end.
    void detach(SavedSpeed* entry);
    // The newest speed of key not yet in the file, if any: a dome made again right after its
    // Release reads it here, as the file may not have it yet.
    bool pending_speed(const char* key, uint16_t& speed);
    // The process ends: what is pending is written on the caller's thread.
    void write_at_process_end();

    struct Status {
        std::size_t pending = 0;      // speeds not yet in the file
        uint64_t writes = 0;          // writes of the file that landed
        uint64_t failedWrites = 0;    // writes that did not (busy, failed or refused)
        uint64_t workerStartFailures = 0;
        bool workerRunning = false;
    };
    Status status();

private:
    class Batch;
    static void run_worker(void* self);
    void serve();
    // Under lock_: how long the worker waits before it writes; false when it is to end.
    bool next_wait(uint32_t& waitMs);
    // One write of every pending speed, on the caller's thread.
    platform::WriteResult write_pending(uint32_t lockWaitMs);
    platform::WriteResult write_pending_quietly(uint32_t lockWaitMs);
    // save() under lock_: true when the worker is to be woken.
    bool record(SavedSpeed& entry, const std::atomic<uint16_t>& source);
    // Under lock_.
    void start_worker_if_needed();
    void unlink(SavedSpeed& entry);
    void free_entry(SavedSpeed* entry);
    void free_graveyard();
    void note_failure(platform::WriteResult result, uint64_t nowMs);
    void note_success();
    // Under lock_: a line for the report, told by tell() once the lock is let go, as the
    // report may block (the system log) and a speed change must not wait for it.
    void queue_report(const char* line);
    void tell();

    SaverSystem& system_;
    platform::RecursiveLock lock_;
    platform::Event wake_;
    bool wakeMade_ = false;
    bool wakeSet_ = false;  // wake_ is set and the worker has not yet taken it
    SavedSpeed* first_ = nullptr;  // the pending list
    SavedSpeed* last_ = nullptr;
    std::size_t pendingCount_ = 0;
    uint64_t order_ = 0;
    std::size_t domes_ = 0;
    bool running_ = false;     // a worker serves (it alone clears this, as it ends)
    bool finishing_ = false;   // the last Release lets the worker end: no new one meanwhile
    // Writes under way with their lists of entries: a released entry they may still read is
    // freed once none is left.
    std::size_t writesInFlight_ = 0;
    SavedSpeed* graveyard_ = nullptr;
    SaveSchedule schedule_{kSaveIntervalMs};
    bool toldNoFolder_ = false;
    uint32_t retryMs_ = 0;        // the current back-off; 0 while writes land
    uint64_t retryAtMs_ = 0;
    Status counts_;
    static constexpr std::size_t kQueuedReports = 4;
    char reports_[kQueuedReports][256] = {};
    std::size_t reportsQueued_ = 0;
};

}  // namespace vesk::driver

#endif
