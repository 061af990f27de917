/*
 * Tests the dome's tour. Command 161 takes a block made of a count byte followed by four bytes per
 * entry (preset, two speeds, dwell seconds), and 162 stops the tour. A fixture creates one
 * addressed dome against a recording host and starts tours with it. It then picks the tour's
 * go-to-preset sends out of the host's records and checks their presets, order, timing and sending
 * thread. The tour worker is read through a driver parameter, which is null while no tour runs.
 * The tests cover replacing a running list, stopping, releasing, the longest list, and starts and
 * stops from many threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"
#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

struct Entry {
    uint8_t preset, firstSpeed, secondSpeed, dwellSeconds;
};

// The count is cast to uint8_t, so 255 entries is the most a block can state. One entry
// {7,10,20,1} gives the five bytes 1,7,10,20,1, and 255 entries give 1 + 4*255 = 1021 bytes.
std::vector<uint8_t> tour_block(const std::vector<Entry>& entries) {
    std::vector<uint8_t> block{static_cast<uint8_t>(entries.size())};
    for (const Entry& e : entries) block.insert(block.end(), {e.preset, e.firstSpeed, e.secondSpeed, e.dwellSeconds});
    return block;
}

class Tour : public testing::Test {
protected:
    void SetUp() override {
        // The sends of this dome carry port 2, as the first test checks.
        dome = host.create_addressed(1, 2, 1);
        ASSERT_NE(dome, nullptr);
    }

    int32_t start(const std::vector<Entry>& entries) {
        const auto block = tour_block(entries);
        // Returns the driver's answer unchanged: 0 when the list is taken, 2 for an empty list.
        return dome->PtzControl(161, block.data(), static_cast<uint32_t>(block.size()));
    }

    // Go-to-preset sends made by the tour (mode 100, 11 bytes, opcode 0x02).
    std::vector<SendRecord> visits() const {
        // Other sends share the record, such as the mode-0 repeat left after a tour stop, so only
        // the tour's visits are kept.
        std::vector<SendRecord> out;
        for (const auto& record : host.records())
            if (record.mode == 100 && record.count == 11 && record.bytes[2] == 0x02) out.push_back(record);
        return out;
    }

    bool wait_for_visits(std::size_t n, std::chrono::milliseconds bound = test::kWorkerBound) const {
        const auto deadline = Clock::now() + bound;
        while (visits().size() < n) {
            if (Clock::now() > deadline) return false;
            // Waits for any one new record for at most 50 ms and then counts again, so a new
            // record that is not a visit does not end the wait early.
            host.wait_for_count(host.count() + 1, 50ms);
        }
        return true;
    }

    // The worker pointer is set and cleared on other threads, so it is read atomically with
    // acquire order rather than through a plain load.
    void* tour_thread() const { return __atomic_load_n(static_cast<void**>(dome->GetParam(kTourThreadParam, 0)), __ATOMIC_ACQUIRE); }
    uint16_t speed_word() const { return *static_cast<uint16_t*>(dome->GetParam(kSpeedWordParam, 0)); }

    TempWorkdir workdir;
    RecordingHost host;
    PtzDriverInterface* dome = nullptr;
};

TEST_F(Tour, FirstVisitComesFromTheWorkerAfterTheStartDelay) {
    const auto started = Clock::now();
    ASSERT_EQ(start({{7, 10, 20, 1}}), 0);
    EXPECT_NE(tour_thread(), nullptr);
    ASSERT_TRUE(wait_for_visits(1));
    const SendRecord first = visits()[0];
    EXPECT_EQ(first.bytes, hex({0x02, 0x01, 0x02, 0x07, 0x0C, 0x02, 0x01, 0x0E, 0x80, 0x60, 0xF1}));
    EXPECT_EQ(first.port, 2u);
    EXPECT_NE(first.thread, std::this_thread::get_id());
    // The visit must come after the start delay but from the worker thread. The speed word then
    // holds this entry's speeds: 10 + 256*20 = 5130.
    EXPECT_GE(first.time - started, 38ms);
    EXPECT_LT(first.time - started, 250ms);
    EXPECT_EQ(speed_word(), 10 + 256 * 20);
    EXPECT_EQ(dome->PtzControl(162, nullptr, 0), 0);
    EXPECT_EQ(tour_thread(), nullptr);
}

TEST_F(Tour, VisitsFollowTheListAndWrapWithEachEntrysSpeeds) {
    workdir.write_settings("[Vesk]\n1=818\n");
    const std::string settingsBefore = workdir.read_settings();
    ASSERT_EQ(start({{1, 11, 12, 0}, {2, 21, 22, 0}, {3, 31, 32, 0}}), 0);
    ASSERT_TRUE(wait_for_visits(7));
    EXPECT_EQ(dome->PtzControl(162, nullptr, 0), 0);

    const auto seen = visits();
    // With zero dwell the seven visits wrap as presets 1,2,3,1,2,3,1.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(seen[i].bytes[3], i % 3 + 1) << "visit " << i;
    const uint8_t last = seen.back().bytes[3];
    // If the last visit is preset 1, the expected word is 11 + 256*12 = 3083, taken from that
    // entry's speeds.
    EXPECT_EQ(speed_word(), last * 10 + 1 + 256 * (last * 10 + 2)) << "the last entry's speeds stay";
    EXPECT_EQ(workdir.read_settings(), settingsBefore) << "tour speeds are never stored";
}

TEST_F(Tour, EmptyListIsRefusedAndTheRunningTourGoesOn) {
    const uint8_t empty = 0;
    // An empty list starts no worker. Sent again while a tour runs, it keeps the same worker and
    // the old list.
    EXPECT_EQ(dome->PtzControl(161, &empty, 1), 2);
    EXPECT_EQ(tour_thread(), nullptr);

    ASSERT_EQ(start({{4, 1, 1, 0}, {5, 1, 1, 0}}), 0);
    void* const worker = tour_thread();
    ASSERT_TRUE(wait_for_visits(2));
    EXPECT_EQ(dome->PtzControl(161, &empty, 1), 2);
    EXPECT_EQ(tour_thread(), worker);
    const std::size_t before = visits().size();
    ASSERT_TRUE(wait_for_visits(before + 4));
    for (const auto& visit : visits()) EXPECT_TRUE(visit.bytes[3] == 4 || visit.bytes[3] == 5);
    dome->PtzControl(162, nullptr, 0);
}

struct Replacement {
    const char* name;
    std::size_t newLength;
    uint8_t expectedNextPreset;
};

class TourReplacement : public Tour, public testing::WithParamInterface<Replacement> {};

// Replacing the list keeps the running position. A longer list goes on at index 5, which is preset
// 25. A shorter one of two entries has no index 5, so it restarts at index 0, which is preset 20
// and not 21.
TEST_P(TourReplacement, NewListGoesOnAtTheNextIndexWithoutANewDelay) {
    // Visits 0-3 follow each other at once; entry 4 dwells a second, during which the list is
    // replaced.
    ASSERT_EQ(start({{10, 1, 1, 0}, {11, 1, 1, 0}, {12, 1, 1, 0}, {13, 1, 1, 0}, {14, 1, 1, 1}}), 0);
    void* const worker = tour_thread();
    ASSERT_TRUE(wait_for_visits(5));
    ASSERT_EQ(visits()[4].bytes[3], 14);

    std::vector<Entry> replacement;
    for (std::size_t i = 0; i < GetParam().newLength; ++i)
        replacement.push_back({static_cast<uint8_t>(20 + i), 5, 6, 1});
    ASSERT_EQ(start(replacement), 0);
    EXPECT_EQ(tour_thread(), worker) << "no new worker";

    ASSERT_TRUE(wait_for_visits(6));
    const auto seen = visits();
    EXPECT_EQ(seen[5].bytes[3], GetParam().expectedNextPreset);
    EXPECT_EQ(seen[5].thread, seen[4].thread);
    // The new list takes effect only after entry 14's one-second dwell ends, so the next visit
    // still comes about a second later.
    EXPECT_GE(seen[5].time - seen[4].time, 950ms) << "the running dwell is kept";
    EXPECT_LT(seen[5].time - seen[4].time, 1500ms);
    dome->PtzControl(162, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TourReplacement,
                         testing::Values(Replacement{"shorter", 2, 20}, Replacement{"longer", 10, 25}),
                         [](const auto& row) { return std::string(row.param.name); });

// Visits that follow each other at once read the list while the host replaces it again and
// again, with lists of different lengths: a visit must see one whole list, never a freed one or
// a new one with the old count (the sanitizer builds report either at once).
TEST_F(Tour, ListReplacedOverAndOverWhileVisitsFollowEachOtherAtOnce) {
    ASSERT_EQ(start({{1, 1, 1, 0}, {2, 1, 1, 0}}), 0);
    ASSERT_TRUE(wait_for_visits(1));
    // The loop alternates a one-entry list of preset 30 with a twelve-entry list of preset 40.
    // Every fiftieth round waits for a visit so that visits keep running during the replacements.
    // Any visit to a preset outside 1, 2, 30 and 40 is counted as a stray.
    for (int i = 0; i < 400; ++i) {
        const bool longList = i % 2 == 1;
        const std::vector<Entry> entries(longList ? 12 : 1, Entry{static_cast<uint8_t>(longList ? 40 : 30), 3, 4, 0});
        ASSERT_EQ(start(entries), 0);
        if (i % 50 == 0) {
            ASSERT_TRUE(wait_for_visits(visits().size() + 1));
        }
    }
    EXPECT_EQ(dome->PtzControl(162, nullptr, 0), 0);
    std::size_t strays = 0;
    for (const auto& visit : visits()) {
        const uint8_t preset = visit.bytes[3];
        strays += preset == 1 || preset == 2 || preset == 30 || preset == 40 ? 0 : 1;
    }
    EXPECT_EQ(strays, 0u) << "visits of presets no list holds";
}

TEST_F(Tour, StopWithoutATourIsHarmless) {
    EXPECT_EQ(dome->PtzControl(162, nullptr, 0), 0);
    EXPECT_EQ(dome->PtzControl(162, nullptr, 0), 0);
    // A stop with no tour sends nothing.
    EXPECT_EQ(host.count(), 0u);
}

TEST_F(Tour, StopDuringTheStartDelayEndsWithoutAVisit) {
    ASSERT_EQ(start({{7, 1, 1, 0}}), 0);
    ASSERT_EQ(dome->PtzControl(162, nullptr, 0), 0);
    EXPECT_EQ(tour_thread(), nullptr);
    std::this_thread::sleep_for(200ms);  // showing that no visit follows
    EXPECT_EQ(host.count(), 0u);
    // The speed word keeps the default 20046, because an entry's speeds are applied only with its
    // visit.
    EXPECT_EQ(speed_word(), 20046);
}

TEST_F(Tour, StopCommandDoesNotEndATour) {
    ASSERT_EQ(start({{1, 1, 1, 0}, {2, 1, 1, 1}}), 0);
    ASSERT_TRUE(wait_for_visits(2));
    // After command 16 the tour goes on and wraps: the third visit is preset 1 again.
    ASSERT_EQ(dome->PtzControl(16, nullptr, 0), 0);
    EXPECT_NE(tour_thread(), nullptr);
    ASSERT_TRUE(wait_for_visits(3));
    EXPECT_EQ(visits()[2].bytes[3], 1);
    dome->PtzControl(162, nullptr, 0);
}

TEST_F(Tour, TourStopLeavesThePresetRepeating) {
    ASSERT_EQ(start({{3, 1, 1, 5}}), 0);
    ASSERT_TRUE(wait_for_visits(1));
    ASSERT_EQ(dome->PtzControl(162, nullptr, 0), 0);
    const std::size_t sent = host.count();
    ASSERT_TRUE(host.wait_for_count(sent + 1));
    // After the tour stop, the last preset goes on repeating from the worker in mode 0.
    const SendRecord repeat = host.records()[sent];
    EXPECT_EQ(repeat.mode, 0u);
    EXPECT_EQ(repeat.bytes[3], 3);
    dome->PtzControl(16, nullptr, 0);
}

TEST_F(Tour, StopThenStartBeginsAgainAtTheFirstEntry) {
    ASSERT_EQ(start({{1, 1, 1, 0}, {2, 1, 1, 5}}), 0);
    ASSERT_TRUE(wait_for_visits(2));
    dome->PtzControl(162, nullptr, 0);
    ASSERT_EQ(start({{8, 1, 1, 5}, {9, 1, 1, 0}}), 0);
    ASSERT_TRUE(wait_for_visits(3));
    // The new list starts from its first entry, so the third visit is preset 8 rather than the old
    // list's next entry.
    EXPECT_EQ(visits()[2].bytes[3], 8);
    dome->PtzControl(162, nullptr, 0);
}

TEST_F(Tour, ReleaseDuringATourEndsIt) {
    ASSERT_EQ(start({{1, 1, 1, 0}, {2, 1, 1, 0}}), 0);
    ASSERT_TRUE(wait_for_visits(3));
    const auto took = host.release(dome);
    // Release must end the tour within its bound. After it returns, nothing more is sent and the
    // host sees no stray calls.
    EXPECT_LT(took, 1100ms);
    const std::size_t sent = host.count();
    std::this_thread::sleep_for(300ms);  // showing that nothing is sent afterwards
    EXPECT_EQ(host.count(), sent);
    EXPECT_EQ(host.stray_calls(), 0u);
}

TEST_F(Tour, LongestListIsAccepted) {
    std::vector<Entry> entries;
    for (int i = 0; i < 255; ++i) entries.push_back({static_cast<uint8_t>(i), 1, 2, 0});
    const auto block = tour_block(entries);
    ASSERT_EQ(block.size(), 1021u);
    ASSERT_EQ(dome->PtzControl(161, block.data(), 1021), 0);
    ASSERT_TRUE(wait_for_visits(300));
    const auto seen = visits();
    EXPECT_EQ(seen[254].bytes[3], 254);
    EXPECT_EQ(seen[255].bytes[3], 0);
    dome->PtzControl(162, nullptr, 0);
}

TEST_F(Tour, StartAndStopFromManyThreadsAtOnce) {
    const auto block = tour_block({{1, 1, 1, 0}, {2, 1, 1, 0}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Each thread alternates starts and stops by the parity of i + t, so at every step
                // some threads start while others stop. Afterwards a final stop must leave no
                // worker, and a new tour must still run.
                if ((i + t) % 2 == 0)
                    EXPECT_EQ(dome->PtzControl(161, block.data(), static_cast<uint32_t>(block.size())), 0);
                else
                    EXPECT_EQ(dome->PtzControl(162, nullptr, 0), 0);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(dome->PtzControl(162, nullptr, 0), 0);
    EXPECT_EQ(tour_thread(), nullptr);
    EXPECT_EQ(start({{6, 1, 1, 0}}), 0) << "still works afterwards";
    ASSERT_TRUE(wait_for_visits(visits().size() + 1));
    EXPECT_LT(host.release(dome), 1100ms);
}

}  // namespace
}  // namespace vesk::test
