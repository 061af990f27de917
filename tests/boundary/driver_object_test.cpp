/*
 * Drives the driver object through its raw table of ten slots, the way a host built with another
 * compiler would call it, and through its named methods. Each test checks return values and the
 * frames the recording host captures, with their port, mode and bytes. The fixture gives each test
 * a temporary working directory and a RecordingHost, which creates objects and releases them while
 * timing how long Release takes. Timing tests cover the repeat worker: a fresh object sends
 * nothing, a stop leaves the worker idle, and Release stays bounded even while a send blocks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/recording_host.h"
#include "support/temp_workdir.h"
#include "support/thread_watch.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

#if defined(_WIN32) && defined(__i386__)
// GCC applies thiscall to plain function types too; it only warns about it under -Wpedantic.
#pragma GCC diagnostic ignored "-Wattributes"
#define VESK_TEST_THISCALL __attribute__((thiscall))
#else
#define VESK_TEST_THISCALL
#endif

// The table as a host built with another compiler sees it: ten plain slots.
using VoidSlot = void(VESK_TEST_THISCALL*)(void*);
using PointerSlot = void*(VESK_TEST_THISCALL*)(void*);
using SetAddressSlot = int32_t(VESK_TEST_THISCALL*)(void*, uint32_t, uint32_t, uint32_t);
using ReservedSlot = int32_t(VESK_TEST_THISCALL*)(void*, uint32_t, uint32_t);
using ControlSlot = int32_t(VESK_TEST_THISCALL*)(void*, uint32_t, const void*, uint32_t);
using GetParamSlot = void*(VESK_TEST_THISCALL*)(void*, uint32_t, uint32_t);

// Reads the object's first pointer-sized word as the address of its slot table, so this relies on
// the table pointer sitting at offset zero, as in the layout the slot types describe.
void* const* table_of(PtzDriverInterface* driver) { return *reinterpret_cast<void* const* const*>(driver); }

// Casts the table entry at index to the given function type; nothing checks the signature, so the
// caller must pick the type that matches that slot.
template <typename Slot>
Slot slot(PtzDriverInterface* driver, int index) {
    return reinterpret_cast<Slot>(table_of(driver)[index]);
}

// Members are built in order and destroyed in reverse, so the working directory exists before the
// host and is removed only after the host is gone.
class DriverObject : public testing::Test {
protected:
    TempWorkdir workdir;
    RecordingHost host;
};

// Calls slots 1 to 8 by index and compares each with the named method or a fixed result: slot 2
// matches GetModuleInstance, slots 4 and 5 give 1, slot 6 gives 0, and slot 8 with (1, 0) matches
// GetParam(kSpeedWordParam, 0).
TEST_F(DriverObject, TenSlotsInTheirFixedOrder) {
    PtzDriverInterface* driver = host.create(42);
    ASSERT_NE(driver, nullptr);
    slot<VoidSlot>(driver, 1)(driver);  // ReservedA
    EXPECT_EQ(slot<PointerSlot>(driver, 2)(driver), driver->GetModuleInstance());
    // Port 3 goes in as the first argument, and the frame checked below reports port 3.
    EXPECT_EQ(slot<SetAddressSlot>(driver, 3)(driver, 3, 1, 99), 0);
    EXPECT_EQ(slot<ReservedSlot>(driver, 4)(driver, 7, 8), 1);
    EXPECT_EQ(slot<ReservedSlot>(driver, 5)(driver, 7, 8), 1);
    EXPECT_EQ(slot<ReservedSlot>(driver, 6)(driver, 7, 8), 0);
    EXPECT_EQ(slot<GetParamSlot>(driver, 8)(driver, 1, 0), driver->GetParam(kSpeedWordParam, 0));

    const uint8_t preset = 5;
    // Slot 7 is PtzControl: command 25 with a one-byte argument sends one frame, and the wait
    // covers a send that arrives after the call returns.
    EXPECT_EQ(slot<ControlSlot>(driver, 7)(driver, 25, &preset, 1), 0);
    ASSERT_TRUE(host.wait_for_count(1));
    EXPECT_EQ(host.records()[0].bytes, hex({0x02, 0x01, 0x02, 0x05, 0x0A, 0x02, 0x01, 0x0E, 0x80, 0x60, 0xF1}));
    EXPECT_EQ(host.records()[0].port, 3u);

    EXPECT_EQ(slot<ControlSlot>(driver, 7)(driver, 16, nullptr, 0), 0);
    host.release(driver);  // the deleting destructor slot is exercised by Release
}

TEST_F(DriverObject, TenthSlotIsTheDeletingDestructor) {
    PtzDriverInterface* driver = host.create(43);
    ASSERT_NE(driver, nullptr);
    // Without bit 0 it only returns the object; the object must still work afterwards.
    using DestroySlot = void*(VESK_TEST_THISCALL*)(void*, uint32_t);
    EXPECT_EQ(slot<DestroySlot>(driver, 9)(driver, 0), static_cast<void*>(driver));
    // Had slot 9 freed the object, this call would touch freed memory. It gives 1, which matches
    // what ReservedB returns for any arguments.
    EXPECT_EQ(driver->ReservedB(0, 0), 1);
    host.release(driver);
}

// For 0, 1 and all ones, ReservedB and ReservedC give 1 and ReservedD gives 0, whatever the
// arguments. The zero count at the end shows that none of these calls, nor GetParam, sends
// anything.
TEST_F(DriverObject, ReservedOperationsAndGetParam) {
    PtzDriverInterface* driver = host.create(7);
    ASSERT_NE(driver, nullptr);
    for (uint32_t v : {0u, 1u, 0xFFFFFFFFu}) {
        EXPECT_EQ(driver->ReservedB(v, v), 1);
        EXPECT_EQ(driver->ReservedC(v, ~v), 1);
        EXPECT_EQ(driver->ReservedD(~v, v), 0);
    }
    driver->ReservedA();
    // Selectors 0, 3 and all ones give null, while selector 1 gives the speed word.
    EXPECT_EQ(driver->GetParam(0, 0), nullptr);
    EXPECT_EQ(driver->GetParam(3, 0), nullptr);
    EXPECT_EQ(driver->GetParam(0xFFFFFFFFu, 0), nullptr);
    // The second argument does not move the pointer: the same address comes back below with 0. A
    // fresh object's speed word holds 20046.
    auto* speed = static_cast<uint16_t*>(driver->GetParam(1, 123));
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(*speed, 20046);
    // On a fresh object the tour-thread entry exists but holds null.
    auto* tourThread = static_cast<void**>(driver->GetParam(kTourThreadParam, 0));
    ASSERT_NE(tourThread, nullptr);
    EXPECT_EQ(*tourThread, nullptr);
    EXPECT_EQ(driver->GetParam(kSpeedWordParam, 0), static_cast<void*>(speed)) << "address must stay fixed";
    EXPECT_NE(driver->GetModuleInstance(), nullptr);
    EXPECT_EQ(host.count(), 0u);
}

// The arguments have bits above the low 16. The host sees port 3 from 0x10003, and the frame
// carries 0xFF from 0x1FF at bytes 1 and 7.
TEST_F(DriverObject, SetAddressKeepsLowHalvesAndHandsThePortBack) {
    PtzDriverInterface* driver = host.create(1);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->SetAddress(0x10003, 0x1FF, 0xDEAD), 0);
    ASSERT_EQ(driver->PtzControl(1, nullptr, 0), 0);
    ASSERT_TRUE(host.wait_for_count(1));
    const SendRecord first = host.records()[0];
    EXPECT_EQ(first.port, 3u);
    EXPECT_EQ(first.bytes[0], 0x02);
    EXPECT_EQ(first.bytes[1], 0xFF);
    EXPECT_EQ(first.bytes[7], 0xFF);
    driver->PtzControl(16, nullptr, 0);
}

// Without SetAddress, the frame carries address byte 0 and the host sees port 0. The count is
// checked without waiting, so command 16 must send before PtzControl returns.
TEST_F(DriverObject, CommandsBeforeSetAddressUseAddressZero) {
    PtzDriverInterface* driver = host.create(1);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->PtzControl(16, nullptr, 0), 0);
    ASSERT_EQ(host.count(), 1u);
    EXPECT_EQ(host.records()[0].bytes, hex({0x02, 0x00, 0x01, 0x00, 0x00, 0x03, 0x02, 0x00, 0x0E, 0x00, 0x00, 0x10}));
    EXPECT_EQ(host.records()[0].port, 0u);
}

// Creating and addressing an object sends nothing, and 400 ms gives a stray worker time to show up
// in the count.
TEST_F(DriverObject, AFreshObjectNeverSends) {
    PtzDriverInterface* driver = host.create_addressed(1, 1, 1);
    ASSERT_NE(driver, nullptr);
    std::this_thread::sleep_for(400ms);  // showing that nothing happens
    EXPECT_EQ(host.count(), 0u);
}

// A stop that comes right after a move, before the repeat worker has taken the move's wake
// signal, must clear that signal: otherwise the idle worker's every wait returns at once and
// it spins, a whole processor per idle dome.
TEST_F(DriverObject, StopRightAfterAMoveLeavesTheWorkerAsleep) {
    PtzDriverInterface* driver = host.create_addressed(1, 1, 1);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->PtzControl(kUp, nullptr, 0), kHandled);
    ASSERT_EQ(driver->PtzControl(kStop, nullptr, 0), kHandled);
    // Measures CPU time for the whole process over one idle second. The 250 ms limit leaves room
    // for other threads, while a spinning worker would use close to the full second.
    const auto before = process_cpu_time();
    std::this_thread::sleep_for(1s);  // showing that nothing happens
    const auto used = process_cpu_time() - before;
    // The measured microseconds go into the test report, so the idle cost is visible even when the
    // check passes.
    RecordProperty("idle_cpu_us", static_cast<int>(used.count()));
    EXPECT_LT(used, 250ms) << "the idle object kept a processor busy";
    EXPECT_EQ(host.records().back().mode, 100u) << "nothing is sent after the stop";
}

// A worker that has never run must not hold Release for its full wait: Release of a fresh object
// returns in under 900 ms and sends nothing.
TEST_F(DriverObject, ReleaseRightAfterCreationDoesNotWaitOutTheBound) {
    PtzDriverInterface* driver = host.create(1);
    ASSERT_NE(driver, nullptr);
    EXPECT_LT(host.release(driver), 900ms);
    EXPECT_EQ(host.count(), 0u);
}

// Two recorded repeats show the worker is sending in a loop. After Release the count stays fixed
// for 500 ms, and the host counts no stray calls.
TEST_F(DriverObject, ReleaseWhileRepeatingStopsTheSends) {
    PtzDriverInterface* driver = host.create_addressed(1, 1, 1);
    ASSERT_NE(driver, nullptr);
    driver->PtzControl(1, nullptr, 0);
    ASSERT_TRUE(host.wait_for_count(2));
    host.release(driver);
    const std::size_t sent = host.count();
    std::this_thread::sleep_for(500ms);  // showing that nothing more is sent
    EXPECT_EQ(host.count(), sent);
    EXPECT_EQ(host.stray_calls(), 0u);
}

// Each send now takes 1500 ms. Release must return after at least 900 ms but before that send
// could end, so it stops waiting for the worker instead of waiting out the send.
TEST_F(DriverObject, ReleaseWhileSendBlocksReturnsWithinTheBound) {
    PtzDriverInterface* driver = host.create_addressed(1, 1, 1);
    ASSERT_NE(driver, nullptr);
    host.set_send_delay(1500ms);
    driver->PtzControl(1, nullptr, 0);
    ASSERT_TRUE(host.wait_for_count(1));  // the repeat worker is now inside the slow send
    const auto took = host.release(driver);
    EXPECT_LT(took, 1400ms);
    EXPECT_GE(took, 900ms);
    const std::size_t sent = host.count();
    std::this_thread::sleep_for(1500ms);  // the blocked call returns; nothing may follow it
    EXPECT_EQ(host.count(), sent);
    EXPECT_EQ(host.stray_calls(), 0u);
}

// The factory returns null for a null output pointer and for a null send function. In the second
// case it also writes null over the 0x1 placed in the output.
TEST_F(DriverObject, FactoryRefusesWhatWouldCrashTheHost) {
    EXPECT_EQ(FactroyCXDrv(nullptr, 1, 0, RecordingHost::send_fn(), 0), nullptr);
    PtzDriverInterface* driver = reinterpret_cast<PtzDriverInterface*>(0x1);
    EXPECT_EQ(FactroyCXDrv(&driver, 1, 0, nullptr, 0), nullptr);
    EXPECT_EQ(driver, nullptr);
}

// Thirty-two objects with addresses 0 to 31 each send one frame for command 9 before the call
// returns. Each frame carries its own object's address at byte 1, so the objects share no address
// state.
TEST_F(DriverObject, ManyObjectsLiveSideBySide) {
    std::vector<PtzDriverInterface*> drivers;
    for (uint32_t i = 0; i < 32; ++i) drivers.push_back(host.create_addressed(i, i, i));
    for (auto* driver : drivers) ASSERT_NE(driver, nullptr);
    for (auto* driver : drivers) driver->PtzControl(9, nullptr, 0);
    ASSERT_EQ(host.count(), 32u);
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(host.records_for(drivers[i]).size(), 1u);
        EXPECT_EQ(host.records_for(drivers[i])[0].bytes[1], i);
    }
}

}  // namespace
}  // namespace vesk::test
