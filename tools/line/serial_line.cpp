/*
 * Runs one serial line: callers submit frames to a LineScheduler under a mutex, and a writer
 * thread started in the constructor takes each frame once the scheduler's ready time has passed
 * and writes it to the device with the lock released. All shared state (scheduler, writing_,
 * closing_, failure_, counters and handlers) sits under mutex_, and changed_ wakes the writer and
 * any drain caller after each submit, finished write, failure or close. The first failure, from a
 * write or from read, discards what the scheduler holds and makes later submits fail. The
 * destructor stops the writer without sending what still waits.
 */
#include "tools/line/serial_line.h"

namespace vesk::tool {
namespace {
// A frame takes 25 ms at 4800 bit/s; a line that takes nothing for this long is stuck.
constexpr unsigned kWriteTimeoutMs = 2000;
}  // namespace

// writer_ is declared last, so the thread starts only after the port, origin_ and scheduler_ it
// uses are built.
SerialLine::SerialLine(std::unique_ptr<LineDevice> port, std::string name,
                       const LineSettings& settings)
    : port_(std::move(port)),
      name_(std::move(name)),
      settings_(settings),
      origin_(std::chrono::steady_clock::now()),
      scheduler_(settings),
      writer_([this] { writer(); }) {}

// closing_ is set under the lock so the writer cannot miss it between its check and its wait; join
// returns once the writer finishes its current write, if any, and sees the flag.
SerialLine::~SerialLine() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

LineTime SerialLine::now() const {
    return std::chrono::duration_cast<LineTime>(std::chrono::steady_clock::now() - origin_);
}

void SerialLine::on_failure(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    onFailure_ = std::move(handler);
}

void SerialLine::on_written(std::function<void(const ScheduledFrame&)> observer) {
    std::lock_guard lock(mutex_);
    onWritten_.push_back(std::move(observer));
}

// When the line has failed or is closing, the frame is only counted as lost and never reaches the
// scheduler; otherwise it is stamped with the line's time since origin_.
bool SerialLine::submit(uint16_t dome, uint32_t mode, std::span<const uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_.empty() || closing_) {
            ++lost_;
            return false;
        }
        scheduler_.submit(dome, mode, bytes, now());
    }
    changed_.notify_all();
    return true;
}

// Loops until a failure, or until the scheduler reports drained with no write under way; drained
// is asked at the current line time, so its answer can change with time alone, not only after a
// notify.
DrainOutcome SerialLine::drain(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mutex_);
    while (failure_.empty() && !(scheduler_.drained(now()) && !writing_)) {
        // The wire's own time is known: wake when it should be free, or at the next change.
        const auto wireFree = origin_ + scheduler_.wire_free_at();
        // With frames waiting or a write under way, the writer will notify when it is done; with
        // neither, nothing will notify, so the wait is cut short at the time the scheduler says
        // the wire is free.
        const auto until = scheduler_.frames_waiting() == 0 && !writing_
                               ? std::min(deadline, wireFree)
                               : deadline;
        // A time-out before the deadline (the wire-free wake) or a notify goes back to the loop
        // condition; only a time-out at or past the deadline ends the wait.
        if (changed_.wait_until(lock, until) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    // Failure is checked first: frames discarded by fail are reported as lost, not as still
    // waiting.
    if (!failure_.empty()) return DrainOutcome::LineLost;
    if (!scheduler_.drained(now()) || writing_) return DrainOutcome::TimedOut;
    // The lock is released before port_->drain, which waits on the device, so submits and the
    // writer are not held up meanwhile.
    lock.unlock();
    port_->drain();
    return DrainOutcome::Sent;
}

long SerialLine::read(uint8_t* buffer, std::size_t size, unsigned timeoutMs) {
    // A negative result from the device is recorded as the line's failure, which stops the writer
    // and makes later submits return false.
    if (failed()) return -1;
    std::string error;
    const long n = port_->read_some(buffer, size, timeoutMs, error);
    if (n < 0) fail(error);
    return n;
}

LineStats SerialLine::stats() const {
    std::lock_guard lock(mutex_);
    return scheduler_.stats(now());
}

bool SerialLine::failed() const {
    std::lock_guard lock(mutex_);
    return !failure_.empty();
}

std::string SerialLine::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

uint64_t SerialLine::frames_lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

uint64_t SerialLine::bytes_written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

// Only the first failure is kept; the handler is copied under the lock and called after it is
// released, so a handler that calls back into this line does not deadlock.
void SerialLine::fail(const std::string& reason) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!failure_.empty()) return;
        failure_ = reason.empty() ? std::string("the line failed") : reason;
        // The frame being written when the failure comes is counted too: it has left the scheduler
        // but may not have reached the device.
        lost_ += scheduler_.discard() + (writing_ ? 1 : 0);
        handler = onFailure_;
    }
    changed_.notify_all();
    if (handler) handler(name_ + ": " + reason);
}

// Holds the lock except while writing; each pass either waits (failed, nothing queued, or not yet
// time) and starts over, or takes one frame and writes it whole.
void SerialLine::writer() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (!failure_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto ready = scheduler_.ready_at();
        if (!ready) {
            changed_.wait(lock);
            continue;
        }
        LineTime at = now();
        if (*ready > at) {
            // Sleeps until the ready time or a change, then starts over, since a submit or a
            // failure may have changed what to do.
            changed_.wait_until(lock, origin_ + *ready);
            continue;
        }
        // A serial port counts what it still holds (a slower adapter, a flow-controlled
        // line): never hand it more than the wire has room for.
        if (const long queued = port_->output_queued(); queued > 0) {
            // Telling the scheduler how many bytes the device still holds can push the ready time
            // later; the loop then goes round and waits for it.
            scheduler_.device_holds(static_cast<std::size_t>(queued), at);
            if (*scheduler_.ready_at() > at) continue;
        }
        ScheduledFrame frame = *scheduler_.take(at);
        writing_ = true;
        // Observers are copied under the lock so they can be called after it is released without
        // racing on_written.
        const auto observers = onWritten_;
        lock.unlock();
        std::string error;
        const bool ok =
            port_->write_all(frame.bytes.data(), frame.bytes.size(), kWriteTimeoutMs, error);
        if (ok) {
            for (const auto& observer : observers) observer(frame);
        }
        if (!ok) fail(error);  // counts this frame as lost too: writing_ is still set
        lock.lock();
        writing_ = false;
        // Only bytes of a write that succeeded are counted.
        if (ok) written_ += frame.bytes.size();
        // Wakes drain, which waits for writing_ to clear.
        changed_.notify_all();
    }
}

}  // namespace vesk::tool
