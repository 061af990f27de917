/*
 * Sends go through a queue and one writer thread, while reads go straight to the port on the
 * caller's thread. send appends a piece under mutex_. writer pops one piece at a time and writes
 * it with the lock released, raising writing_ so flush does not see the line idle meanwhile. The
 * first failure from either direction records its reason, counts every queued and in-flight piece
 * as lost and empties the queue. After that, send refuses.
 */
#include "tools/serial_line.h"

namespace vesk::tool {
namespace {
// A frame takes 25 ms at 4800 bit/s; a line that takes nothing for this long is stuck.
constexpr unsigned kWriteTimeoutMs = 2000;
}  // namespace

SerialLine::SerialLine(std::unique_ptr<PortIo> port, std::string name)
    : port_(std::move(port)), name_(std::move(name)), writer_([this] { writer(); }) {}

SerialLine::~SerialLine() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void SerialLine::on_failure(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    onFailure_ = std::move(handler);
}

bool SerialLine::send(const uint8_t* bytes, std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_.empty() || closing_) {
            ++lost_;
            return false;
        }
        queue_.emplace_back(bytes, bytes + count);
    }
    changed_.notify_all();
    return true;
}

long SerialLine::read(uint8_t* buffer, std::size_t size, unsigned timeoutMs) {
    if (failed()) return -1;
    std::string error;
    const long n = port_->read_some(buffer, size, timeoutMs, error);
    if (n < 0) fail(error);
    return n;
}

bool SerialLine::flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Ends early on a failure; drain runs after unlocking so senders and the writer are not held
    // up by it.
    const bool done = changed_.wait_for(lock, bound, [this] {
        return !failure_.empty() || (queue_.empty() && !writing_);
    });
    const bool ok = done && failure_.empty();
    lock.unlock();
    if (ok) port_->drain();
    return ok;
}

bool SerialLine::failed() const {
    std::lock_guard lock(mutex_);
    return !failure_.empty();
}

std::string SerialLine::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

uint64_t SerialLine::pieces_lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

uint64_t SerialLine::bytes_written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

void SerialLine::fail(const std::string& reason) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        // Only the first failure is recorded; later ones return here.
        if (!failure_.empty()) return;
        failure_ = reason.empty() ? std::string("the line failed") : reason;
        // When called from the writer, writing_ is still true, so the piece whose write failed is
        // counted lost too.
        lost_ += queue_.size() + (writing_ ? 1 : 0);
        queue_.clear();
        handler = onFailure_;
    }
    changed_.notify_all();
    // The handler is copied under the lock and called outside it, on whichever thread failed, so
    // it may call back into the line without deadlock.
    if (handler) handler(name_ + ": " + reason);
}

void SerialLine::writer() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing, nothing left
        std::vector<uint8_t> piece = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        std::string error;
        const bool ok = port_->write_all(piece.data(), piece.size(), kWriteTimeoutMs, error);
        if (!ok) fail(error);
        lock.lock();
        writing_ = false;
        if (ok) written_ += piece.size();
        changed_.notify_all();
    }
}

}  // namespace vesk::tool
