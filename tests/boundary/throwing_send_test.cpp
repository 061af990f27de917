// A host whose SendFn throws, against the header's rule: the library takes it as a failed send
// and lets go of its locks, so the dome stays usable. On Windows the throw is raised as MSVC
// raises a C++ exception, the form a host built with another compiler throws in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "driver_interface.h"
#include "support/temp_workdir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void throw_like_a_host() {
#ifdef _WIN32
    constexpr DWORD kMsvcCppException = 0xE06D7363;
    constexpr ULONG_PTR kMsvcMagic = 0x19930520;
    const ULONG_PTR arguments[3] = {kMsvcMagic, 0, 0};
    RaiseException(kMsvcCppException, EXCEPTION_NONCONTINUABLE, 3, arguments);
    std::abort();  // a non-continuable exception never returns here
#else
    throw std::runtime_error("the host's line is gone");
#endif
}

// Records each send's mode; throws from the sends that the test asks to fail.
struct ThrowingHost {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> modes;
    uint32_t throwingMode = ~0u;
    int throwsLeft = 0;
    int thrown = 0;

    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, test::kWorkerBound, done);
    }
};

ThrowingHost* current = nullptr;

int32_t VESK_CALL throwing_send(PtzDriverInterface* /*driver*/, uint32_t /*port*/, uint8_t* /*bytes*/,
                                uint32_t /*count*/, uint32_t mode) {
    bool fail = false;
    {
        std::lock_guard<std::mutex> lock(current->mutex);
        current->modes.push_back(mode);
        if (mode == current->throwingMode && current->throwsLeft > 0) {
            --current->throwsLeft;
            ++current->thrown;
            fail = true;
        }
    }
    current->changed.notify_all();
    if (fail) throw_like_a_host();
    return 0;
}

struct Case {
    const char* name;
    uint32_t code;    // the command whose send throws
    uint32_t mode;    // 100: on the caller's thread; 0: on the repeat worker
};

class ThrowingSend : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { current = &host; }
    void TearDown() override { current = nullptr; }

    TempWorkdir workdir;
    ThrowingHost host;
};

TEST_P(ThrowingSend, LaterCommandsOnTheObjectWork) {
    const Case& c = GetParam();
    host.throwingMode = c.mode;
    host.throwsLeft = 1;
    PtzDriverInterface* driver = nullptr;
    ASSERT_NE(FactroyCXDrv(&driver, 17, 0, &throwing_send, 0), nullptr);
    ASSERT_EQ(driver->SetAddress(2, 9, 0), 0);

    const uint8_t preset = 4;
    EXPECT_EQ(driver->PtzControl(c.code, &preset, 1), VESK_HANDLED);
    ASSERT_TRUE(host.wait_for([this] { return host.thrown == 1; }));

    // Each of these takes the object lock; a lock left held by the throw would block them.
    EXPECT_EQ(driver->SetAddress(2, 10, 0), 0);
    const std::size_t before = [this] {
        std::lock_guard<std::mutex> lock(host.mutex);
        return host.modes.size();
    }();
    EXPECT_EQ(driver->PtzControl(VESK_STOP, nullptr, 0), VESK_HANDLED);
    EXPECT_EQ(driver->PtzControl(VESK_GOTO_PRESET, &preset, 1), VESK_HANDLED);
    EXPECT_TRUE(host.wait_for([&] { return host.modes.size() >= before + 2; }));
    // A new move repeats again after the failed send.
    EXPECT_EQ(driver->PtzControl(VESK_LEFT, nullptr, 0), VESK_HANDLED);
    EXPECT_TRUE(host.wait_for([&] {
        return std::count(host.modes.begin() + static_cast<std::ptrdiff_t>(before), host.modes.end(), 0u) >= 2;
    }));

    const auto started = std::chrono::steady_clock::now();
    driver->Release();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "Release waited out a worker's bound";
}

INSTANTIATE_TEST_SUITE_P(Send, ThrowingSend,
                         testing::Values(Case{"DirectSendOnTheCallersThread", VESK_GOTO_PRESET, 100},
                                         Case{"RepeatOnTheWorker", VESK_UP, 0}),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vesk::test
