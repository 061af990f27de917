#ifndef VESK_TESTS_RECORDING_HOST_H
#define VESK_TESTS_RECORDING_HOST_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "driver_interface.h"

namespace vesk::test {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

struct SendRecord {
    PtzDriverInterface* driver;
    uint32_t port;
    Bytes bytes;
    uint32_t count;
    uint32_t mode;
    std::thread::id thread;
    Clock::time_point time;
};

// A host for tests: creates dome objects through the exports and records every SendFn call
// made for them. It can make the callback slow or hold it until released.
class RecordingHost {
public:
    RecordingHost();
    ~RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    // FactroyCXDrv with this host's SendFn; the object is released by the destructor unless
    // release() was called.
    PtzDriverInterface* create(uint64_t deviceId);
    PtzDriverInterface* create_addressed(uint64_t deviceId, uint32_t port, uint32_t address);
    // Release through the interface, timed; later calls for it count as strays.
    Clock::duration release(PtzDriverInterface* driver);

    std::vector<SendRecord> records() const;
    std::vector<SendRecord> records_for(const PtzDriverInterface* driver) const;
    std::size_t count() const;
    // Waits until at least n calls were recorded, at most bound.
    bool wait_for_count(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const;
    // SendFn calls made for objects this host does not (or no longer) know.
    std::size_t stray_calls() const;
    void clear();

    // Each call sleeps this long before returning (after recording).
    void set_send_delay(std::chrono::milliseconds delay);
    // While held, calls wait (after recording) until release_sends() or the bound runs out.
    void hold_sends();
    void release_sends();
    // Waits until a call is being held, at most bound. Counting records after hold_sends() would
    // race with a send that is recorded and held in between, and then wait behind it for ever.
    bool wait_for_held_call(std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

    static SendFn send_fn();

private:
    static int32_t VESK_CALL on_send(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes,
                                     uint32_t count, uint32_t mode);
    void record(SendRecord entry);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SendRecord> records_;
    std::vector<PtzDriverInterface*> live_;
    std::chrono::milliseconds delay_{0};
    bool held_ = false;
    std::size_t heldCalls_ = 0;
};

inline Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

}  // namespace vesk::test

#endif
