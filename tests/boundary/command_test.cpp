/*
 * Drives one addressed dome through PtzControl, and uses the recording host to check which frames
 * go out, on which port and thread, in which mode and when. Sends made on the caller's thread
 * carry mode 100. Repeats come from the worker thread with mode 0, about 200 ms apart, until a
 * stop. Speed changes are checked both in the speed word that GetParam returns and in the settings
 * file that the temporary working directory holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// Whole-send expectations at address 1 with both speeds 78; the address test below gives the same
// commands at address 0x35.
const Bytes kUpFrames = hex({0x02, 0x01, 0x01, 0x04, 0x00, 0x08, 0x02, 0x01, 0x0E, 0xC6, 0xC6, 0x9D});
const Bytes kStopFrames = hex({0x02, 0x01, 0x01, 0x00, 0x00, 0x04, 0x02, 0x01, 0x0E, 0x00, 0x00, 0x11});
const Bytes kOneShotFrames = hex({0x02, 0x01, 0x0F, 0x03, 0x00, 0x15, 0x02, 0x01, 0x0E, 0xC6, 0xC6, 0x9D});
const Bytes kPreset7Frames = hex({0x02, 0x01, 0x02, 0x07, 0x0C, 0x02, 0x01, 0x0E, 0x80, 0x60, 0xF1});

// Address 1 on line 3, both speeds 78, as a host sets a dome up.
class Commands : public testing::Test {
protected:
    void SetUp() override {
        dome = host.create_addressed(1, 3, 1);
        ASSERT_NE(dome, nullptr);
    }

    int32_t control(uint32_t code, std::initializer_list<uint8_t> block) {
        const std::vector<uint8_t> bytes(block);
        return dome->PtzControl(code, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    // On a time-out the failure is recorded and an empty record is returned, so later expectations
    // fail instead of indexing past the end.
    SendRecord wait_for_record(std::size_t index) {
        EXPECT_TRUE(host.wait_for_count(index + 1)) << "no send number " << index;
        const auto all = host.records();
        return index < all.size() ? all[index] : SendRecord{};
    }

    // The word is the first speed plus 256 times the second: the fixture's 78 and 78 give 78 +
    // 19968 = 20046.
    uint16_t speed_word() const { return *static_cast<uint16_t*>(dome->GetParam(kSpeedWordParam, 0)); }

    TempWorkdir workdir;
    RecordingHost host;
    PtzDriverInterface* dome = nullptr;
};

// A loaded machine only ever delays a send: the shortest gap between repeats shows the period.
// The first send is the worker's (PtzControl sends no move itself), on the port that was set.
TEST_F(Commands, DirectionIsRepeatedByTheWorkerUntilStop) {
    ASSERT_EQ(dome->PtzControl(1, nullptr, 0), 0);

    constexpr std::size_t kRepeats = 5;
    // Index 5 means six sends, the first and five repeats, which the loop below checks as indexes
    // 0 to 5.
    wait_for_record(kRepeats);
    const auto moves = host.records();
    auto shortestGap = Clock::duration::max();
    for (std::size_t i = 0; i <= kRepeats; ++i) {
        SCOPED_TRACE("send " + std::to_string(i));
        EXPECT_EQ(moves[i].bytes, kUpFrames);
        EXPECT_EQ(moves[i].mode, 0u);
        EXPECT_EQ(moves[i].port, 3u);
        EXPECT_NE(moves[i].thread, std::this_thread::get_id());
        if (i > 0) shortestGap = std::min(shortestGap, moves[i].time - moves[i - 1].time);
    }
    EXPECT_GT(shortestGap, 180ms);
    EXPECT_LT(shortestGap, 300ms);

    // The stop is already recorded when PtzControl returns, so the direct send is made before the
    // call ends.
    ASSERT_EQ(dome->PtzControl(16, nullptr, 0), 0);
    const auto records = host.records();
    const SendRecord& stop = records.back();
    EXPECT_EQ(stop.bytes, kStopFrames);
    EXPECT_EQ(stop.mode, 100u);
    EXPECT_EQ(stop.thread, std::this_thread::get_id());
    std::this_thread::sleep_for(500ms);  // showing that the repeating has ended
    // The count taken right after the stop must still hold half a second later.
    EXPECT_EQ(host.count(), records.size());
}

// The worker sends a move as soon as it is armed, not a period later. A loaded machine may hold
// up any one first send past the period, but not the quickest of a few.
TEST_F(Commands, FirstSendOfAMoveFollowsAtOnce) {
    constexpr int kTries = 5;
    auto quickest = Clock::duration::max();
    // Up to five attempts, ending early once any first send comes within 150 ms.
    for (int attempt = 0; attempt < kTries && quickest >= 150ms; ++attempt) {
        // Clearing makes record 0 the first send of this attempt.
        host.clear();
        const auto before = Clock::now();
        ASSERT_EQ(dome->PtzControl(1, nullptr, 0), 0);
        const SendRecord first = wait_for_record(0);
        EXPECT_EQ(first.bytes, kUpFrames);
        EXPECT_EQ(first.mode, 0u);
        quickest = std::min(quickest, first.time - before);
        // Stopping lets the next code 1 arm the worker afresh.
        ASSERT_EQ(dome->PtzControl(16, nullptr, 0), 0);
    }
    EXPECT_LT(quickest, 150ms) << "the first send follows at once, not after a 200 ms wait";
}

// Exactly two sends right after two stops: each stop goes out directly, and nothing was repeating.
TEST_F(Commands, StopIsSentEveryTimeEvenWhenIdle) {
    ASSERT_EQ(dome->PtzControl(16, nullptr, 0), 0);
    ASSERT_EQ(dome->PtzControl(16, nullptr, 0), 0);
    ASSERT_EQ(host.count(), 2u);
    for (const auto& record : host.records()) EXPECT_EQ(record.bytes, kStopFrames);
}

// A preset is sent once on the caller's thread, then repeated by the worker.
TEST_F(Commands, PresetIsSentDirectThenRepeated) {
    ASSERT_EQ(control(25, {0x07}), 0);
    const SendRecord direct = wait_for_record(0);
    EXPECT_EQ(direct.bytes, kPreset7Frames);
    EXPECT_EQ(direct.mode, 100u);
    EXPECT_EQ(direct.thread, std::this_thread::get_id());
    const SendRecord repeat = wait_for_record(1);
    EXPECT_EQ(repeat.bytes, kPreset7Frames);
    EXPECT_EQ(repeat.mode, 0u);
    EXPECT_EQ(wait_for_record(2).mode, 0u);
    // Each test that starts repeating ends with a stop.
    dome->PtzControl(16, nullptr, 0);
}

// Codes 26 and 27 each go out directly as five bytes. The worker then repeats the last of them, at
// five bytes, in place of the longer move from code 1.
TEST_F(Commands, FiveByteCommandsLeaveTheRestOfTheBufferAlone) {
    ASSERT_EQ(dome->PtzControl(1, nullptr, 0), 0);
    wait_for_record(0);
    ASSERT_EQ(control(26, {0x07}), 0);
    ASSERT_EQ(control(27, {0x55}), 0);
    const auto records = host.records();
    std::vector<SendRecord> direct;
    for (const auto& record : records)
        if (record.mode == 100) direct.push_back(record);
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(direct[0].bytes, hex({0x02, 0x01, 0x05, 0x07, 0x0F}));
    EXPECT_EQ(direct[1].bytes, hex({0x02, 0x01, 0x08, 0x00, 0x0B}));

    // The next send after those seen so far is the worker's repeat.
    const std::size_t seen = host.count();
    const SendRecord repeat = wait_for_record(seen);
    EXPECT_EQ(repeat.bytes, hex({0x02, 0x01, 0x08, 0x00, 0x0B}));
    EXPECT_EQ(repeat.mode, 0u);
    dome->PtzControl(16, nullptr, 0);
}

// A one-shot during a move goes out directly and replaces the repeated frames. A later speed
// change still re-issues code 1, not the one-shot.
TEST_F(Commands, OneShotSwitchesTheRepeatedFramesAndKeepsTheLastMove) {
    ASSERT_EQ(dome->PtzControl(1, nullptr, 0), 0);
    wait_for_record(0);
    ASSERT_EQ(dome->PtzControl(9, nullptr, 0), 0);
    auto records = host.records();
    EXPECT_EQ(records.back().bytes, kOneShotFrames);
    EXPECT_EQ(records.back().mode, 100u);

    const SendRecord repeat = wait_for_record(records.size());
    EXPECT_EQ(repeat.bytes, kOneShotFrames);
    EXPECT_EQ(repeat.mode, 0u);

    ASSERT_EQ(control(160, {50, 100}), 0);  // the last move is still code 1: it is re-issued
    const SendRecord reissued = wait_for_record(host.count());
    EXPECT_EQ(reissued.bytes, hex({0x02, 0x01, 0x01, 0x04, 0x00, 0x08, 0x02, 0x01, 0x0E, 0x7F, 0xFF, 0x8F}));
    dome->PtzControl(16, nullptr, 0);
}

// With nothing repeating, a one-shot is sent once and the worker stays idle.
TEST_F(Commands, OneShotWhileIdleIsSentOnceOnly) {
    ASSERT_EQ(dome->PtzControl(9, nullptr, 0), 0);
    ASSERT_EQ(host.count(), 1u);
    std::this_thread::sleep_for(400ms);  // showing that nothing is repeated
    EXPECT_EQ(host.count(), 1u);
}

TEST_F(Commands, SpeedChangeReissuesARunningDirection) {
    ASSERT_EQ(dome->PtzControl(8, nullptr, 0), 0);
    wait_for_record(0);
    ASSERT_EQ(control(160, {0x32, 0x64}), 0);
    // 0x32 + 256 × 0x64 = 50 + 25600 = 25650, stored in the file under the device id 1.
    EXPECT_EQ(speed_word(), 25650);
    EXPECT_TRUE(workdir.wait_for_settings("1=25650")) << workdir.read_settings();
    const SendRecord next = wait_for_record(host.count());
    EXPECT_EQ(next.bytes, hex({0x02, 0x01, 0x01, 0x09, 0x00, 0x0D, 0x02, 0x01, 0x0E, 0x7F, 0xFF, 0x8F}));
    EXPECT_EQ(next.mode, 0u);
    dome->PtzControl(16, nullptr, 0);
}

// Each case uses its own host and device id, so its settings key differs from the others in the
// shared file. Speeds 10 and 20 give 10 + 5120 = 5130.
TEST_F(Commands, SpeedChangeWithoutARunningDirectionSendsNothing) {
    struct Case {
        const char* name;
        uint64_t deviceId;
        uint32_t before;  // 0: a new object
    };
    for (const Case c : {Case{"new object", 50, 0}, Case{"after stop", 66, 16}}) {
        SCOPED_TRACE(c.name);
        RecordingHost own;
        PtzDriverInterface* driver = own.create_addressed(c.deviceId, 1, 1);
        if (c.before != 0) driver->PtzControl(c.before, nullptr, 0);
        const std::size_t sent = own.count();
        const uint8_t speeds[2] = {10, 20};
        ASSERT_EQ(driver->PtzControl(160, speeds, 2), 0);
        EXPECT_EQ(*static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), 10 + 256 * 20);
        EXPECT_TRUE(workdir.wait_for_settings(std::to_string(c.deviceId) + "=5130"));
        std::this_thread::sleep_for(300ms);  // showing that nothing is sent
        EXPECT_EQ(own.count(), sent);
    }
}

// Code 10 keeps repeating after a speed change, but with its old speed bytes.
TEST_F(Commands, SpeedChangeLeavesARunningLensCommandAtItsOldSpeed) {
    RecordingHost own;
    PtzDriverInterface* driver = own.create_addressed(60, 1, 1);
    driver->PtzControl(10, nullptr, 0);
    ASSERT_TRUE(own.wait_for_count(1));
    const std::size_t sent = own.count();
    const uint8_t speeds[2] = {10, 20};
    ASSERT_EQ(driver->PtzControl(160, speeds, 2), 0);
    EXPECT_EQ(*static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), 10 + 256 * 20);
    EXPECT_TRUE(workdir.wait_for_settings("60=5130"));
    ASSERT_TRUE(own.wait_for_count(sent + 1));
    EXPECT_EQ(own.records().back().bytes[9], 0xC6) << "the lens command keeps its old speed bytes";
    driver->PtzControl(16, nullptr, 0);
}

// Rewriting the same speeds still writes the file: 78 + 256 × 78 = 20046.
TEST_F(Commands, SpeedChangeWritesTheFileEvenWhenUnchanged) {
    ASSERT_EQ(control(160, {78, 78}), 0);
    EXPECT_TRUE(workdir.wait_for_settings("1=20046"));
}

// Every unhandled code returns 1 and leaves the speed word at its default.
TEST_F(Commands, UnhandledCodesChangeNothingAndLeaveTheLockFree) {
    ASSERT_EQ(dome->PtzControl(1, nullptr, 0), 0);
    wait_for_record(0);
    for (uint32_t code : {0u, 17u, 24u, 28u, 159u, 163u, 0xFFFFFFFFu}) {
        const uint8_t block[4] = {9, 9, 9, 9};
        EXPECT_EQ(dome->PtzControl(code, block, 4), 1) << code;
    }
    EXPECT_EQ(speed_word(), 20046);
    // The lock is free: another thread can still command the dome, and the move repeats on.
    std::thread other([this] { EXPECT_EQ(dome->SetAddress(3, 1, 0), 0); });
    // If PtzControl had kept the dome's lock, this SetAddress would block and the join would hang.
    other.join();
    const SendRecord next = wait_for_record(host.count());
    EXPECT_EQ(next.bytes, kUpFrames);
    dome->PtzControl(16, nullptr, 0);
}

// Each refused call returns 1, whether the block is null or shorter than the code needs.
TEST_F(Commands, MissingOrShortParameterBlocksAreRefused) {
    struct Case {
        uint32_t code;
        bool nullBlock;
        uint32_t length;
    };
    const Case refused[] = {{25, true, 1}, {25, false, 0}, {26, true, 1}, {26, false, 0},
                            {160, true, 2}, {160, false, 1}, {161, true, 5}, {161, false, 0},
                            {161, false, 4}, {161, false, 8}};
    const uint8_t block[8] = {2, 1, 50, 50, 0, 2, 50, 50};  // a two-entry tour needs 9 bytes
    for (const Case c : refused) {
        const uint8_t* given = c.nullBlock ? nullptr : block;
        EXPECT_EQ(dome->PtzControl(c.code, given, c.length), 1)
            << "code " << c.code << " length " << c.length;
    }
    std::this_thread::sleep_for(300ms);  // showing that nothing was sent or armed
    EXPECT_EQ(host.count(), 0u);
    // A refused block changes no speed, starts no tour thread and creates no settings file.
    EXPECT_EQ(speed_word(), 20046);
    EXPECT_EQ(*static_cast<void**>(dome->GetParam(kTourThreadParam, 0)), nullptr);
    EXPECT_FALSE(std::filesystem::exists(workdir.settings_file()));

    const uint8_t empty = 0;
    EXPECT_EQ(dome->PtzControl(161, &empty, 1), 2) << "an empty tour is still told apart";
    // These codes take no block, so a null one with length 0 is accepted.
    for (uint32_t code : {1u, 9u, 16u, 27u}) EXPECT_EQ(dome->PtzControl(code, nullptr, 0), 0) << code;
    dome->PtzControl(16, nullptr, 0);
}

// Hosts may move a dome to another address or line at any time: the frames that are already
// repeating go out with the new address and checksums that match it.
TEST_F(Commands, NewAddressReachesTheFramesAlreadyRepeating) {
    // Each case starts at port 3, address 1, and waits for two sends so that the worker is
    // repeating before the readdress.
    struct Case {
        uint32_t code;
        std::vector<uint8_t> block;
        Bytes readdressed;  // the repeat after SetAddress(4, 0x35)
    };
    const Case cases[] = {
        {1, {}, hex({0x02, 0x35, 0x01, 0x04, 0x00, 0x3C, 0x02, 0x35, 0x0E, 0xC6, 0xC6, 0xD1})},
        {25, {7}, hex({0x02, 0x35, 0x02, 0x07, 0x40, 0x02, 0x35, 0x0E, 0x80, 0x60, 0x25})},
        {26, {7}, hex({0x02, 0x35, 0x05, 0x07, 0x43})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(dome->SetAddress(3, 1, 0), 0);
        host.clear();
        ASSERT_EQ(dome->PtzControl(c.code, c.block.data(), static_cast<uint32_t>(c.block.size())), 0);
        ASSERT_TRUE(host.wait_for_count(2));  // repeating at address 1
        // The next repeat must already use port 4 and address 0x35, with its checksum to match.
        ASSERT_EQ(dome->SetAddress(4, 0x35, 0), 0);
        const std::size_t from = host.count();
        const SendRecord repeat = wait_for_record(from);
        EXPECT_EQ(repeat.bytes, c.readdressed);
        EXPECT_EQ(repeat.port, 4u);
        EXPECT_EQ(repeat.mode, 0u);
        dome->PtzControl(16, nullptr, 0);
    }
}

TEST_F(Commands, DirectSendNeverOverlapsARepeat) {
    // While the worker is inside a slow repeat send, a stop waits for it instead of interleaving.
    host.set_send_delay(150ms);
    // With each send taking 150 ms, the stop must come at least about that long after the repeat
    // it waited for.
    ASSERT_EQ(dome->PtzControl(1, nullptr, 0), 0);
    wait_for_record(0);
    dome->PtzControl(16, nullptr, 0);
    const auto records = host.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_GE(records.back().time - records[records.size() - 2].time, 140ms);
    EXPECT_EQ(records.back().bytes, kStopFrames);
}

}  // namespace
}  // namespace vesk::test
