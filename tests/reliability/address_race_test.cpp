#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "frame_check.h"
#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// SetAddress rewrites the frames a command may be sending at that moment: every frame that
// reaches the host must carry one address throughout, with its checksums. One thread sends
// one-shots back to back while another changes the address between 1 and 2.
TEST(AddressRace, FramesStayWholeWhileTheAddressChangesDuringSends) {
    TempWorkdir workdir;
    RecordingHost host;
    PtzDriverInterface* driver = host.create_addressed(14, 1, 1);
    ASSERT_NE(driver, nullptr);
    std::atomic<bool> sending{true};
    std::thread readdresser([&] {
        for (uint32_t address = 1; sending.load(); address = 3 - address) driver->SetAddress(1, address, 0);
    });
    for (int i = 0; i < 100000; ++i) driver->PtzControl(kOneShot, nullptr, 0);
    sending.store(false);
    readdresser.join();

    std::size_t torn = 0;
    const char* firstFault = nullptr;
    for (const SendRecord& record : host.records()) {
        const uint8_t address = record.bytes[1];
        const char* fault = address == 1 || address == 2
                                ? frame_fault(record.bytes.data(), record.count, address, record.mode)
                                : "address byte is neither 1 nor 2";
        if (fault == nullptr) continue;
        ++torn;
        if (firstFault == nullptr) firstFault = fault;
    }
    EXPECT_EQ(torn, 0u) << "first fault: " << (firstFault != nullptr ? firstFault : "");
    host.release(driver);
}

}  // namespace
}  // namespace vesk::test
