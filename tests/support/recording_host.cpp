/*
 * Records what drivers send, for tests of a driver built by FactroyCXDrv. The driver calls one
 * static callback, on_send, with only its own pointer. A process-wide registry maps each driver
 * pointer to the RecordingHost that created it, so on_send can append a SendRecord to that host's
 * list, and a call from a driver with no entry is counted as stray. Each host keeps its records,
 * live drivers, hold flag and delay under mutex_, and signals changed_ so that tests can wait for
 * a count or for a send held in record. Drivers are registered after the factory returns and
 * forgotten after Release returns.
 */
#include "support/recording_host.h"

#include <algorithm>
#include <atomic>

namespace vesk::test {
namespace {

// Guards registry, which every host shares; lookups search it from the front.
std::mutex registryMutex;
std::vector<std::pair<PtzDriverInterface*, RecordingHost*>> registry;
// Process-wide and never reset by clear; this counts callbacks for drivers not in registry.
std::atomic<std::size_t> unknownCalls{0};

RecordingHost* host_of(PtzDriverInterface* driver) {
    std::lock_guard<std::mutex> hold(registryMutex);
    for (auto& [known, host] : registry)
        if (known == driver) return host;
    return nullptr;
}

void forget(PtzDriverInterface* driver) {
    std::lock_guard<std::mutex> hold(registryMutex);
    registry.erase(std::remove_if(registry.begin(), registry.end(),
                                  [driver](const auto& entry) { return entry.first == driver; }),
                   registry.end());
}

}  // namespace

RecordingHost::RecordingHost() = default;

RecordingHost::~RecordingHost() {
    // Sends are released first, so that a driver blocked in record does not stall Release for its
    // 10 s bound. live_ is copied under the lock and released outside it, because release takes
    // mutex_ itself.
    release_sends();
    std::vector<PtzDriverInterface*> live;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        live = live_;
    }
    for (PtzDriverInterface* driver : live) release(driver);
}

SendFn RecordingHost::send_fn() { return &RecordingHost::on_send; }

PtzDriverInterface* RecordingHost::create(uint64_t deviceId) {
    PtzDriverInterface* driver = nullptr;
    // The 64-bit id is passed as its low and high 32 bits.
    FactroyCXDrv(&driver, static_cast<uint32_t>(deviceId), static_cast<uint32_t>(deviceId >> 32),
                 &RecordingHost::on_send, 0);
    if (driver == nullptr) return nullptr;
    {
        // Any send made during the factory call happens before this entry exists, so it counts as
        // stray.
        std::lock_guard<std::mutex> hold(registryMutex);
        registry.emplace_back(driver, this);
    }
    std::lock_guard<std::mutex> hold(mutex_);
    live_.push_back(driver);
    return driver;
}

PtzDriverInterface* RecordingHost::create_addressed(uint64_t deviceId, uint32_t port, uint32_t address) {
    PtzDriverInterface* driver = create(deviceId);
    if (driver != nullptr) driver->SetAddress(port, address, 0);
    return driver;
}

Clock::duration RecordingHost::release(PtzDriverInterface* driver) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Removed from live_ before Release, so the destructor will not release it again. forget
        // comes after Release, so sends made during Release are still recorded.
        live_.erase(std::remove(live_.begin(), live_.end(), driver), live_.end());
    }
    const auto start = Clock::now();
    driver->Release();
    const auto took = Clock::now() - start;
    forget(driver);
    return took;
}

int32_t VESK_CALL RecordingHost::on_send(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes,
                                         uint32_t count, uint32_t mode) {
    RecordingHost* host = host_of(driver);
    if (host == nullptr) {
        ++unknownCalls;
        return 0;
    }
    // The bytes are copied into the record, together with the calling thread and the time.
    host->record({driver, port, Bytes(bytes, bytes + count), count, mode, std::this_thread::get_id(),
                  Clock::now()});
    return 0;
}

void RecordingHost::record(SendRecord entry) {
    std::unique_lock<std::mutex> hold(mutex_);
    records_.push_back(std::move(entry));
    changed_.notify_all();
    // The delay is read under the lock and slept after unlocking, so other sends can record in the
    // meantime.
    const auto delay = delay_;
    // A held call counts itself in heldCalls_, so wait_for_held_call can see it, and waits up to
    // 10 s for release_sends.
    if (held_) {
        ++heldCalls_;
        changed_.notify_all();
        changed_.wait_for(hold, std::chrono::seconds(10), [this] { return !held_; });
        --heldCalls_;
    }
    hold.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

std::vector<SendRecord> RecordingHost::records() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_;
}

std::vector<SendRecord> RecordingHost::records_for(const PtzDriverInterface* driver) const {
    std::vector<SendRecord> out;
    for (auto& entry : records())
        if (entry.driver == driver) out.push_back(entry);
    return out;
}

std::size_t RecordingHost::count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_.size();
}

// Waits for at least n records, so records beyond n also satisfy it; returns false once bound
// passes.
bool RecordingHost::wait_for_count(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, bound, [&] { return records_.size() >= n; });
}

std::size_t RecordingHost::stray_calls() const { return unknownCalls.load(); }

void RecordingHost::clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the records are cleared; the stray count, the hold and the delay stay as they are.
    records_.clear();
}

void RecordingHost::set_send_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> hold(mutex_);
    delay_ = delay;
}

void RecordingHost::hold_sends() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = true;
}

bool RecordingHost::wait_for_held_call(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, bound, [this] { return heldCalls_ > 0; });
}

// Wakes every held call, and any waiter on changed_, to recheck its condition.
void RecordingHost::release_sends() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = false;
    changed_.notify_all();
}

}  // namespace vesk::test
