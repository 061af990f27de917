// Feeds one dome object arbitrary command codes, parameter blocks and lengths through the
// exported boundary. Each input makes a new object, drives it and releases it; the send function
// checks every frame, and every result is held against the public contract.
//
// Input: dome id (1 byte), port (3 bytes), address (2 bytes), then up to 48 operations:
//   selector byte; for a command: a code (from a table of interesting codes, or 4 raw bytes),
//   a shape byte (bit 0: null block, bit 1: two-byte length) and the length, then the block's
//   bytes. A block is copied to the heap at exactly its length, so a read past it is caught.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "driver_interface.h"
#include "frame_check.h"
#include "fuzz_input.h"
#include "workdir.h"

namespace {

using vesk::fuzz::fail;
using vesk::fuzz::Input;

constexpr uint32_t kInterestingCodes[] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 25, 26, 27, 160, 161, 162,
    0, 17, 24, 28, 159, 163, 0xFFFFFFFFu, 0x80000000u, 0x100u + 25, 0x10000u + 160,
};
constexpr uint32_t kLongestBlock = 1100;  // a full 255-entry tour list is 1021 bytes
// Stopping a tour pauses 10 ms by design; a bound on the operations keeps inputs quick.
constexpr int kMostOperations = 48;

std::atomic<PtzDriverInterface*> liveDome{nullptr};
std::atomic<uint32_t> livePort{0};
std::atomic<uint32_t> liveAddress{0};

int32_t VESK_CALL checking_send(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes, uint32_t count,
                                uint32_t mode) {
    if (driver == nullptr || driver != liveDome.load()) fail("send for an object that is not live");
    const auto address = static_cast<uint8_t>(liveAddress.load() & 0xFFu);
    if (const char* fault = vesk::test::frame_fault(bytes, count, address, mode)) fail(fault);
    if (port != (livePort.load() & 0xFFFFu)) fail("port is not the dome's port");
    return 0;
}

int32_t expected_result(uint32_t code, const uint8_t* bytes, uint32_t length) {
    if ((code >= 1 && code <= 16) || code == 27 || code == 162) return vesk::kHandled;
    if (code == 25 || code == 26) return bytes != nullptr && length >= 1 ? vesk::kHandled : vesk::kUnhandled;
    if (code == 160) return bytes != nullptr && length >= 2 ? vesk::kHandled : vesk::kUnhandled;
    if (code == 161) {
        if (bytes == nullptr || length < 1) return vesk::kUnhandled;
        if (bytes[0] == 0) return vesk::kEmptyTour;
        return length >= 1u + 4u * bytes[0] ? vesk::kHandled : vesk::kUnhandled;
    }
    return vesk::kUnhandled;
}

void* tour_handle(PtzDriverInterface* dome) {
    return __atomic_load_n(static_cast<void**>(dome->GetParam(vesk::kTourThreadParam, 0)), __ATOMIC_ACQUIRE);
}

uint16_t speed_word(PtzDriverInterface* dome) {
    return __atomic_load_n(static_cast<uint16_t*>(dome->GetParam(vesk::kSpeedWordParam, 0)), __ATOMIC_RELAXED);
}

void command(PtzDriverInterface* dome, Input& in, uint32_t code) {
    const uint8_t shape = in.byte();
    uint32_t length = in.byte();
    if ((shape & 2u) != 0) length |= static_cast<uint32_t>(in.byte()) << 8;
    if (length > kLongestBlock) length = kLongestBlock;
    std::unique_ptr<uint8_t[]> block;
    if ((shape & 1u) == 0 && length != 0) {
        const std::string content = in.bytes(length);
        length = static_cast<uint32_t>(content.size());
        block = std::make_unique<uint8_t[]>(length);
        std::memcpy(block.get(), content.data(), length);
    }
    const bool tourBefore = tour_handle(dome) != nullptr;
    const int32_t expected = expected_result(code, block.get(), length);
    const int32_t result = dome->PtzControl(code, block.get(), length);
    if (result != expected)
        fail("PtzControl(" + std::to_string(code) + ", length " + std::to_string(length) + ") gave " +
             std::to_string(result) + ", owed " + std::to_string(expected));
    if (code == 161 && result == vesk::kHandled && tour_handle(dome) == nullptr) fail("tour started without a worker");
    if (code == 162 && tour_handle(dome) != nullptr) fail("tour worker left after the tour stop");
    // Without a tour worker nothing else sets the speeds: they are the host's.
    if (code == 160 && result == vesk::kHandled && !tourBefore && tour_handle(dome) == nullptr &&
        speed_word(dome) != (block[0] | (block[1] << 8)))
        fail("speed change not applied");
}

void other_operation(PtzDriverInterface* dome, Input& in) {
    const uint32_t a = in.u32();
    const uint32_t b = in.u32();
    dome->ReservedA();
    if (dome->ReservedB(a, b) != 1 || dome->ReservedC(a, b) != 1 || dome->ReservedD(a, b) != 0)
        fail("reserved operation result");
    const bool known = a == 1 || a == 2;
    if ((dome->GetParam(a, b) != nullptr) != known) fail("GetParam type " + std::to_string(a));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vesk::fuzz::enter_scratch_folder("vesk-fuzz-control");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    PtzDriverInterface* dome = nullptr;
    if (FactroyCXDrv(&dome, in.byte() % 4u, 0, &checking_send, 0) == nullptr || dome == nullptr)
        fail("no object made");
    const uint32_t port = in.u16() | (static_cast<uint32_t>(in.byte() & 1u) << 16);
    const uint32_t address = in.u16();
    livePort.store(port);
    liveAddress.store(address);
    liveDome.store(dome);
    if (dome->SetAddress(port, address, 0) != 0) fail("SetAddress result");

    for (int operations = 0; !in.empty() && operations < kMostOperations; ++operations) {
        const uint8_t selector = in.byte();
        switch (selector % 8) {
        case 5:
            command(dome, in, in.u32());
            break;
        case 6:
            other_operation(dome, in);
            break;
        case 7:
            // Gives the tour and repeat workers a moment to run between commands.
            std::this_thread::sleep_for(std::chrono::milliseconds(in.byte() % 4));
            break;
        default:
            command(dome, in, kInterestingCodes[in.byte() % std::size(kInterestingCodes)]);
            break;
        }
    }

    dome->Release();
    liveDome.store(nullptr);
    return 0;
}
