#include "driver/settings_saver.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

namespace vesk::driver {

using platform::LockGuard;
using platform::WriteResult;

namespace {
constexpr uint32_t kIdleWaitMs = 60000;  // nothing to write: the worker sleeps until woken

const char* reason_of(WriteResult result) {
    switch (result) {
    case WriteResult::Busy:
        return "another writer holds the file's lock";
    case WriteResult::Refused:  // lasts until a person acts: say what to look at
        return "the file may not be written (read-only, a link another user made in a shared "
               "folder, or the file would outgrow the size the library reads)";
    case WriteResult::Failed:
    case WriteResult::Written:
    case WriteResult::NoFolder:
        break;
    }
    return "the write failed (a full disk, a missing ini folder, an I/O error)";
}
}  // namespace

// The pending speeds, taken once the writer holds the file's lock, in the order they were set.
// Not file-local: the Windows linker writes only global functions into the PDB.
class SettingsSaver::Batch final : public platform::ProfileValues {
public:
    explicit Batch(SettingsSaver& saver) : saver_(saver) {}
    ~Batch() { delete[] items_; }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    std::size_t collect() override {
        LockGuard hold(saver_.lock_);
        collected_ = true;
        ++saver_.writesInFlight_;
        if (saver_.pendingCount_ == 0) return 0;
        items_ = new (std::nothrow) Item[saver_.pendingCount_];
        if (items_ == nullptr) {
            outOfMemory_ = true;
            return 0;
        }
        for (SavedSpeed* entry = saver_.first_; entry != nullptr; entry = entry->next) {
            Item& item = items_[count_++];
            item.entry = entry;
            item.order = entry->order;
            *std::to_chars(item.text, item.text + sizeof item.text - 1, entry->speed).ptr = '\0';
        }
        return count_;
    }
    const char* key(std::size_t index) override { return items_[index].entry->key; }
    const char* text(std::size_t index) override { return items_[index].text; }

    // Under the saver's lock, after the write: what it wrote is done with, unless the host set
    // a newer speed meanwhile.
    void settle(WriteResult result) {
        if (!collected_) return;
        --saver_.writesInFlight_;
        if (result == WriteResult::Written || result == WriteResult::NoFolder) {
            for (std::size_t i = 0; i < count_; ++i) {
                SavedSpeed* entry = items_[i].entry;
                if (!entry->pending || entry->order != items_[i].order) continue;
                saver_.unlink(*entry);
                if (entry->released) saver_.free_entry(entry);
            }
        }
        if (saver_.writesInFlight_ == 0) saver_.free_graveyard();
    }
    bool out_of_memory() const { return outOfMemory_; }

private:
    struct Item {
        SavedSpeed* entry;
        uint64_t order;
        char text[6];
    };
    SettingsSaver& saver_;
    Item* items_ = nullptr;
    std::size_t count_ = 0;
    bool collected_ = false;
    bool outOfMemory_ = false;
};

SavedSpeed* SettingsSaver::attach(const char* key) {
    auto* entry = new (std::nothrow) SavedSpeed;
    if (entry == nullptr) return nullptr;
    std::strncpy(entry->key, key, sizeof entry->key - 1);
    bool first = false;
    {
        LockGuard hold(lock_);
        if (!wakeMade_) wakeMade_ = wake_.create();
        if (!wakeMade_) {
            delete entry;
            return nullptr;
        }
        first = domes_++ == 0;
    }
    // Outside the lock: it touches the file, which no speed change may wait for.
    if (first) system_.clear_leftovers();
    return entry;
}

void SettingsSaver::save(SavedSpeed& entry, const std::atomic<uint16_t>& source) {
    // Set outside the lock, and only when the worker may be asleep: setting an event can be a
    // call into the system (the Wine server), which the other hosts' threads must not queue for.
    if (record(entry, source)) wake_.set();
    tell();
}

bool SettingsSaver::record(SavedSpeed& entry, const std::atomic<uint16_t>& source) {
    LockGuard hold(lock_);
    entry.speed = source.load();
    entry.order = ++order_;
    if (entry.pending) unlink(entry);
    entry.pending = true;
    entry.previous = last_;
    entry.next = nullptr;
    (last_ != nullptr ? last_->next : first_) = &entry;
    last_ = &entry;
    ++pendingCount_;
    // Once the process ends no thread can start: what is pending is written at its end.
    if (system_.process_is_ending()) return false;
    start_worker_if_needed();
    const bool wake = !wakeSet_;
    wakeSet_ = true;
    return wake;
}

void SettingsSaver::detach(SavedSpeed* entry) {
    if (entry == nullptr) return;
    bool write = false;
    bool last = false;
    {
        LockGuard hold(lock_);
        last = --domes_ == 0;
        if (last) finishing_ = true;
        write = entry->pending || (last && pendingCount_ != 0);
    }
    if (write) (void)write_pending(last ? kLastReleaseLockWaitMs : kReleaseLockWaitMs);

    const bool ending = system_.process_is_ending();
    std::size_t left = 0;
    {
        LockGuard hold(lock_);
        if (entry->pending) entry->released = true;  // the worker writes it, then frees it
        else free_entry(entry);
        // A worker that could not start before gets another chance: it owns what is left.
        if (pendingCount_ != 0 && !ending) start_worker_if_needed();
        left = pendingCount_;
        if (last) {
            wake_.set();
            wakeSet_ = true;
        }
    }
    tell();
    if (!last) return;
    if (left != 0) {
        char line[160];
        (void)std::snprintf(line, sizeof line, "%zu speed(s) not yet in the settings file at the last Release: %s",
                      left, ending ? "the process is ending" : "the saver keeps trying");
        system_.report(line);
        if (!ending) system_.leave_worker();
    } else if (!ending) {
        system_.finish_worker(kSaverEndWaitMs);
    }
    {
        LockGuard hold(lock_);
        finishing_ = false;
        // A dome that came and saved while the worker ended.
        if (pendingCount_ != 0 && !ending) start_worker_if_needed();
    }
    tell();
}

bool SettingsSaver::pending_speed(const char* key, uint16_t& speed) {
    LockGuard hold(lock_);
    for (const SavedSpeed* entry = last_; entry != nullptr; entry = entry->previous) {
        if (std::strcmp(entry->key, key) != 0) continue;
        speed = entry->speed;
        return true;
    }
    return false;
}

void SettingsSaver::write_at_process_end() {
    {
        LockGuard hold(lock_);
        if (pendingCount_ == 0) return;
    }
    (void)write_pending(kLastReleaseLockWaitMs);
    std::size_t left = 0;
    {
        LockGuard hold(lock_);
        left = pendingCount_;
    }
    if (left == 0) return;
    char line[128];
    (void)std::snprintf(line, sizeof line, "%zu speed(s) never reached the settings file: the process ended", left);
    system_.report(line);
}

SettingsSaver::Status SettingsSaver::status() {
    LockGuard hold(lock_);
    Status now = counts_;
    now.pending = pendingCount_;
    now.workerRunning = running_;
    return now;
}

void SettingsSaver::start_worker_if_needed() {
    if (running_ || finishing_) return;
    running_ = system_.start_worker(&run_worker, this);
    if (running_) return;
    // Kept all the same: the next change tries again, and Release writes it itself.
    if (counts_.workerStartFailures++ == 0)
        queue_report("the settings saver's thread cannot start; speeds are written at Release");
}

void SettingsSaver::run_worker(void* self) { static_cast<SettingsSaver*>(self)->serve(); }

void SettingsSaver::serve() {
    for (;;) {
        uint32_t waitMs = 0;
        {
            LockGuard hold(lock_);
            if (!next_wait(waitMs)) {
                // Nothing of this object is touched from here on.
                running_ = false;
                return;
            }
            if (waitMs != 0) {
                wake_.reset();
                wakeSet_ = false;
            }
        }
        if (waitMs == 0) {
            (void)write_pending(kSaverLockWaitMs);
        } else if (wake_.wait_for(waitMs) == platform::WaitResult::Failed) {
            platform::sleep_ms(waitMs < kSaveIntervalMs ? waitMs : kSaveIntervalMs);
        }
    }
}

bool SettingsSaver::next_wait(uint32_t& waitMs) {
    if (pendingCount_ == 0) {
        if (domes_ == 0) return false;
        waitMs = kIdleWaitMs;
        return true;
    }
    const uint64_t now = system_.now_ms();
    uint64_t at = now + schedule_.wait_before_write(now);
    if (retryMs_ != 0 && retryAtMs_ > at) at = retryAtMs_;
    waitMs = at > now ? static_cast<uint32_t>(at - now) : 0;
    return true;
}

void SettingsSaver::queue_report(const char* line) {
    if (reportsQueued_ == kQueuedReports) return;  // told enough for now
    (void)std::snprintf(reports_[reportsQueued_++], sizeof reports_[0], "%s", line);
}

void SettingsSaver::tell() {
    char lines[kQueuedReports][sizeof reports_[0]];
    std::size_t count = 0;
    {
        LockGuard hold(lock_);
        count = reportsQueued_;
        std::memcpy(lines, reports_, sizeof lines);
        reportsQueued_ = 0;
    }
    for (std::size_t i = 0; i < count; ++i) system_.report(lines[i]);
}

WriteResult SettingsSaver::write_pending(uint32_t lockWaitMs) {
    const WriteResult result = write_pending_quietly(lockWaitMs);
    tell();
    return result;
}

WriteResult SettingsSaver::write_pending_quietly(uint32_t lockWaitMs) {
    Batch batch(*this);
    {
        LockGuard hold(lock_);
        schedule_.attempted(system_.now_ms());
    }
    WriteResult result = system_.write(batch, lockWaitMs);
    if (result == WriteResult::Written && batch.out_of_memory()) result = WriteResult::Failed;
    LockGuard hold(lock_);
    batch.settle(result);
    if (result == WriteResult::Written) {
        note_success();
    } else if (result == WriteResult::NoFolder) {
        // A host without the folder keeps no settings: the speeds apply in memory only.
        if (!toldNoFolder_) queue_report("no ini folder below the current folder: speeds are not saved");
        toldNoFolder_ = true;
    } else {
        note_failure(result, system_.now_ms());
    }
    return result;
}

void SettingsSaver::note_success() {
    ++counts_.writes;
    if (retryMs_ == 0) return;
    retryMs_ = 0;
    queue_report("the settings file is written again");
}

void SettingsSaver::note_failure(WriteResult result, uint64_t nowMs) {
    ++counts_.failedWrites;
    const bool firstOfAStreak = retryMs_ == 0;
    retryMs_ = firstOfAStreak ? kFirstRetryMs : (retryMs_ >= kLongestRetryMs / 2 ? kLongestRetryMs : retryMs_ * 2);
    retryAtMs_ = nowMs + retryMs_;
    if (!firstOfAStreak) return;
    char line[256];
    (void)std::snprintf(line, sizeof line, "speeds not yet saved, tried again until written: %s", reason_of(result));
    queue_report(line);
}

void SettingsSaver::unlink(SavedSpeed& entry) {
    (entry.previous != nullptr ? entry.previous->next : first_) = entry.next;
    (entry.next != nullptr ? entry.next->previous : last_) = entry.previous;
    entry.previous = entry.next = nullptr;
    entry.pending = false;
    --pendingCount_;
}

void SettingsSaver::free_entry(SavedSpeed* entry) {
    if (writesInFlight_ == 0) {
        delete entry;
        return;
    }
    entry->next = graveyard_;
    graveyard_ = entry;
}

void SettingsSaver::free_graveyard() {
    while (graveyard_ != nullptr) {
        SavedSpeed* next = graveyard_->next;
        delete graveyard_;
        graveyard_ = next;
    }
}

}  // namespace vesk::driver
