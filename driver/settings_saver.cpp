#include "driver/settings_saver.h"

#include <charconv>

#include "platform/clock.h"
#include "platform/settings_file.h"

namespace vesk::driver {

using platform::LockGuard;
using platform::WriteResult;

// Not file-local: the Windows linker writes only global functions into the PDB.
// The speed in decimal, read when the writer holds the file's lock.
class LatestSpeed final : public platform::ProfileValue {
public:
    explicit LatestSpeed(const std::atomic<uint16_t>& source) : source_(source) {}
    const char* text() override {
        *std::to_chars(text_, text_ + sizeof text_ - 1, source_.load()).ptr = '\0';
        return text_;
    }

private:
    const std::atomic<uint16_t>& source_;
    char text_[6] = {};
};

SettingsSaver::SettingsSaver(const std::atomic<uint16_t>& source, const char* key)
    : source_(source), key_(key) {}

bool SettingsSaver::create() { return wake_.create(); }

bool SettingsSaver::write(uint32_t lockWaitMs) {
    LatestSpeed speed(source_);
    // A failed write is not retried (by design): the speed applies in memory all the
    // same, and the next change tries again.
    return platform::write_profile_value(kSettingsSection, key_, speed, platform::speed_settings_file(),
                                         lockWaitMs) != WriteResult::Busy;
}

void SettingsSaver::save() {
    {
        LockGuard hold(lock_);
        const uint64_t now = platform::monotonic_ms();
        if (running_ || schedule_.wait_before_write(now) != 0) {
            pending_ = true;
            if (running_ || hand_to_saver()) return;
            pending_ = false;  // no thread: the caller writes after all
        }
        schedule_.attempted(now);
    }
    if (write(kCallerLockWaitMs)) return;
    LockGuard hold(lock_);
    pending_ = true;
    if (!running_ && !hand_to_saver()) pending_ = false;  // dropped, as a failed write
}

bool SettingsSaver::hand_to_saver() {
    if (thread_.started()) {
        // The previous saver has ended its work (running_ is false) and is only returning.
        while (!thread_.join_for(kSaveIntervalMs)) {
        }
        thread_.close();
    }
    running_ = thread_.start(&run, this);
    return running_;
}

void SettingsSaver::close() {
    LockGuard hold(lock_);
    closing_ = true;
    wake_.set();
}

void SettingsSaver::run(void* self) { static_cast<SettingsSaver*>(self)->serve(); }

SettingsSaver::Step SettingsSaver::next_step(uint32_t& waitMs, uint32_t& lockWaitMs) {
    LockGuard hold(lock_);
    const uint64_t now = platform::monotonic_ms();
    if (closing_) {
        if (!pending_) return end();
        lockWaitMs = kFinalLockWaitMs;
    } else {
        waitMs = schedule_.wait_before_write(now);
        // Once the interval is over with nothing to write, the saver ends; until then it stays
        // for the next change of a stream.
        if (waitMs != 0) return Step::Wait;
        if (!pending_) return end();
        lockWaitMs = kSaverLockWaitMs;
    }
    pending_ = false;
    schedule_.attempted(now);
    return Step::Write;
}

SettingsSaver::Step SettingsSaver::end() {
    // Nothing of this object is touched once the lock is let go: its owner may free it as soon
    // as it sees the thread end.
    running_ = false;
    return Step::End;
}

void SettingsSaver::serve() {
    for (;;) {
        uint32_t waitMs = 0;
        uint32_t lockWaitMs = 0;
        switch (next_step(waitMs, lockWaitMs)) {
        case Step::End:
            return;
        case Step::Wait:
            if (wake_.wait_for(waitMs) == platform::WaitResult::Failed) platform::sleep_ms(waitMs);
            break;
        case Step::Write:
            if (!write(lockWaitMs) && lockWaitMs != kFinalLockWaitMs) {
                LockGuard hold(lock_);
                pending_ = true;  // busy: tried again after the interval
            }
            break;
        }
    }
}

}  // namespace vesk::driver
