// Workers reserve a small stack, so that thousands of domes fit in one process, and still leave
// a host's SendFn, which runs on them, a wide margin.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/eventually.h"
#include "driver_interface.h"
#include "support/temp_workdir.h"
#include "support/thread_watch.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// The largest reserve a worker may have: the platform's own floor for a thread's stack (1 MiB
// under Wine) fits, and so do the larger stacks and thread-local data of sanitized builds; the
// defaults workers used to get (2 MiB on Windows, 8 MiB on Linux) do not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kMaxWorkerReserve = std::size_t{4} << 20;
#else
constexpr std::size_t kMaxWorkerReserve = std::size_t{1} << 20;
#endif
// What a host's SendFn may use of a worker's stack.
constexpr std::size_t kHostStackUse = std::size_t{64} * 1024;

std::atomic<std::thread::id> hostThread;
std::atomic<std::size_t> largestReserve{0};
std::atomic<int> workerSends{0};

// Uses kHostStackUse bytes of the stack, as a host's send with large local buffers does.
__attribute__((noinline)) unsigned use_stack() {
    volatile unsigned char buffer[kHostStackUse];
    for (std::size_t i = 0; i < sizeof buffer; i += 512) buffer[i] = static_cast<unsigned char>(i >> 9);
    unsigned sum = 0;
    for (std::size_t i = 0; i < sizeof buffer; i += 512) sum += buffer[i];
    return sum;
}

int32_t VESK_CALL stack_using_send(PtzDriverInterface*, uint32_t, uint8_t*, uint32_t, uint32_t) {
    if (std::this_thread::get_id() == hostThread.load()) return 0;
    const std::size_t reserve = current_thread_stack_reserve();
    std::size_t seen = largestReserve.load();
    while (reserve > seen && !largestReserve.compare_exchange_weak(seen, reserve)) {
    }
    (void)use_stack();
    ++workerSends;
    return 0;
}

bool wait_for_worker_sends(int n) {
    const auto deadline = std::chrono::steady_clock::now() + test::kWorkerBound;
    while (workerSends.load() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(WorkerStack, SmallReserveWithRoomForTheHostsSend) {
    TempWorkdir workdir;
    hostThread = std::this_thread::get_id();
    PtzDriverInterface* dome = nullptr;
    FactroyCXDrv(&dome, 61, 0, &stack_using_send, 0);
    ASSERT_NE(dome, nullptr);
    dome->SetAddress(1, 1, 0);

    ASSERT_EQ(dome->PtzControl(kUp, nullptr, 0), kHandled);  // the repeat worker sends
    EXPECT_TRUE(wait_for_worker_sends(3));
    dome->PtzControl(kStop, nullptr, 0);
    const int afterRepeats = workerSends.load();
    const uint8_t tour[] = {2, 1, 50, 50, 0, 2, 60, 60, 0};  // the tour worker sends
    ASSERT_EQ(dome->PtzControl(kStartTour, tour, sizeof tour), kHandled);
    EXPECT_TRUE(wait_for_worker_sends(afterRepeats + 3));
    dome->PtzControl(kStopTour, nullptr, 0);
    dome->Release();

    EXPECT_GT(largestReserve.load(), kHostStackUse);
    EXPECT_LE(largestReserve.load(), kMaxWorkerReserve);
}

}  // namespace
}  // namespace vesk::test
