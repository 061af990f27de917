// The header's rule for a SendFn that calls another object: one way (A's sends call B, B's
// never call A) is safe, from the caller's thread and from A's repeat worker alike, while the
// host drives B from its own threads too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver_interface.h"
#include "support/eventually.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

PtzDriverInterface* forwardTo = nullptr;  // B, which A's sends call
PtzDriverInterface* forwarding = nullptr;  // A
std::atomic<int> forwardedSends{0};        // A's sends that called B
std::atomic<int> sendsOfB{0};

int32_t VESK_CALL forwarding_send(PtzDriverInterface* driver, uint32_t /*port*/, uint8_t* /*bytes*/,
                                  uint32_t /*count*/, uint32_t /*mode*/) {
    if (driver == forwarding) {
        const uint8_t preset = 3;
        EXPECT_EQ(forwardTo->PtzControl(kGotoPreset, &preset, 1), kHandled);
        ++forwardedSends;
    } else {
        ++sendsOfB;
    }
    return 0;
}

PtzDriverInterface* make(uint32_t id) {
    PtzDriverInterface* driver = nullptr;
    EXPECT_NE(FactroyCXDrv(&driver, id, 0, &forwarding_send, 0), nullptr);
    if (driver != nullptr) driver->SetAddress(1, id, 0);
    return driver;
}

TEST(CrossObjectSend, OneWayCallsFromASendToAnotherObjectComplete) {
    TempWorkdir workdir;
    forwardTo = make(2);
    forwarding = make(1);
    ASSERT_NE(forwardTo, nullptr);
    ASSERT_NE(forwarding, nullptr);

    std::atomic<bool> stop{false};
    std::thread hostOfB([&] {
        const uint8_t preset = 5;
        while (!stop.load()) (void)forwardTo->PtzControl(kGotoPreset, &preset, 1);
    });
    EXPECT_EQ(forwarding->PtzControl(kStop, nullptr, 0), kHandled);  // a send on this thread
    EXPECT_EQ(forwarding->PtzControl(kUp, nullptr, 0), kHandled);    // the worker's repeats
    EXPECT_TRUE(eventually([] { return forwardedSends.load() >= 4; })) << forwardedSends.load();
    EXPECT_EQ(forwarding->PtzControl(kStop, nullptr, 0), kHandled);
    stop = true;
    hostOfB.join();
    EXPECT_GE(sendsOfB.load(), forwardedSends.load());

    forwarding->Release();
    forwardTo->Release();
}

}  // namespace
}  // namespace vesk::test
