// The process's settings saver against a system the test controls: the file is a map whose
// writes can be slowed, locked out, failed or held mid-write; a thread can be refused; the
// clock is the test's.
#include "driver/settings_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace vesk::driver {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using platform::WriteResult;

// Far beyond any wait of the saver, short of a hang.
constexpr auto kBound = test::kWorkerBound;
// Looks at the clock by a woken worker that show it deciding, each time, not to write yet.
constexpr uint64_t kLooks = 3;

class FakeSystem final : public SaverSystem {
public:
    ~FakeSystem() {
        for (std::thread& worker : workers_) worker.join();
    }

    WriteResult write(platform::ProfileValues& values, uint32_t lockWaitMs) override {
        const WriteResult outcome = nextOutcome.load();
        if (outcome == WriteResult::Busy) return outcome;  // never had the lock: nothing read
        // The file's writers' lock, tried until the deadline as the platform's flock is (a
        // timed mutex is not seen by the thread sanitizer of GCC 12).
        std::unique_lock<std::mutex> fileLock(fileLock_, std::try_to_lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockWaitMs);
        while (!fileLock.owns_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return WriteResult::Busy;
            std::this_thread::sleep_for(1ms);
            (void)fileLock.try_lock();
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            lockWaits.push_back(lockWaitMs);
        }
        std::map<std::string, std::string> written;
        const std::size_t count = values.collect();
        for (std::size_t i = 0; i < count; ++i) written[values.key(i)] = values.text(i);
        if (diskDelay.load() != 0ms) std::this_thread::sleep_for(diskDelay.load());
        hold_while_held();
        if (outcome != WriteResult::Written) return outcome;
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& [key, text] : written) file_[key] = text;
        ++writes_;
        return outcome;
    }
    bool start_worker(platform::ThreadEntry entry, void* arg) override {
        if (refuseThreads.load()) return false;
        std::lock_guard<std::mutex> hold(mutex_);
        ++workersStarted_;
        workers_.emplace_back([this, entry, arg] {
            const int now = ++workersRunning_;
            int seen = mostWorkersAtOnce_.load();
            while (now > seen && !mostWorkersAtOnce_.compare_exchange_weak(seen, now)) {
            }
            entry(arg);
            --workersRunning_;
        });
        return true;
    }
    void finish_worker(uint32_t /*ms*/) override {}
    void leave_worker() override {}
    uint64_t now_ms() override {
        ++clockReads_;
        if (manualClock) return clockMs.load();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void report(const char* line) override {
        std::lock_guard<std::mutex> hold(mutex_);
        reports_.emplace_back(line);
    }
    bool process_is_ending() override { return processEnding.load(); }
    void clear_leftovers() override { ++leftoverClears; }

    std::string value(const std::string& key) {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto found = file_.find(key);
        return found == file_.end() ? "" : found->second;
    }
    int writes() {
        std::lock_guard<std::mutex> hold(mutex_);
        return writes_;
    }
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> hold(mutex_);
        return reports_;
    }
    int workers_started() {
        std::lock_guard<std::mutex> hold(mutex_);
        return workersStarted_;
    }
    int most_workers_at_once() const { return mostWorkersAtOnce_.load(); }
    // Each look at the clock is one decision of the saver's whether the time for a write came.
    uint64_t clock_reads() const { return clockReads_.load(); }

    // A write that has read its values waits, until let_go(), inside the write.
    void hold_writes() {
        std::lock_guard<std::mutex> hold(mutex_);
        holding_ = true;
    }
    bool wait_for_held_write() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, kBound, [this] { return writesHeld_ > 0; });
    }
    void let_go() {
        std::lock_guard<std::mutex> hold(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

    std::atomic<WriteResult> nextOutcome{WriteResult::Written};
    std::atomic<std::chrono::milliseconds> diskDelay{0ms};
    std::atomic<bool> refuseThreads{false};
    std::atomic<bool> processEnding{false};
    std::atomic<int> leftoverClears{0};
    bool manualClock = false;
    std::atomic<uint64_t> clockMs{1000};
    std::vector<uint32_t> lockWaits;  // read only once the worker has ended

private:
    void hold_while_held() {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!holding_) return;
        ++writesHeld_;
        changed_.notify_all();
        changed_.wait_for(hold, kBound, [this] { return !holding_; });
        --writesHeld_;
    }

    std::atomic<uint64_t> clockReads_{0};
    std::mutex fileLock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> file_;
    int writes_ = 0;
    std::vector<std::string> reports_;
    std::vector<std::thread> workers_;
    int workersStarted_ = 0;
    std::atomic<int> workersRunning_{0};
    std::atomic<int> mostWorkersAtOnce_{0};
    bool holding_ = false;
    int writesHeld_ = 0;
};

bool any_report_has(const std::vector<std::string>& reports, const std::string& text) {
    for (const std::string& line : reports)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class SettingsSaverTest : public testing::Test {
protected:
    // One dome: its place in the saver and the speed its host set.
    struct Dome {
        SavedSpeed* entry = nullptr;
        std::atomic<uint16_t> speed{0};
    };

    void attach(Dome& dome, const char* key) {
        dome.entry = saver.attach(key);
        ASSERT_NE(dome.entry, nullptr);
        attached.push_back(dome.entry);
    }
    void detach(Dome& dome) {
        std::erase(attached, dome.entry);
        saver.detach(dome.entry);
    }
    // However a test ends, its domes go and the worker with them, before the saver does.
    void TearDown() override {
        system.nextOutcome = WriteResult::Written;
        system.let_go();
        for (SavedSpeed* entry : attached) saver.detach(entry);
        EXPECT_TRUE(worker_ends());
    }
    void set(Dome& dome, uint16_t speed) {
        dome.speed.store(speed);
        saver.save(*dome.entry, dome.speed);
    }
    bool worker_ends() {
        return eventually([this] { return !saver.status().workerRunning; });
    }

    FakeSystem system;
    SettingsSaver saver{system};
    std::vector<SavedSpeed*> attached;
};

// Many hosts' threads change many domes' speeds while each write takes 20 ms: one worker does
// all the writing, a burst goes in a few writes, and every dome's last speed is in the file
// once all have gone.
TEST_F(SettingsSaverTest, ManyThreadsThroughASlowDiskLeaveEveryLastSpeedWithOneWorker) {
    constexpr int kThreads = 8;
    constexpr int kDomesPerThread = 12;
    constexpr int kChanges = 5;
    system.diskDelay = 20ms;
    std::vector<Dome> domes(static_cast<std::size_t>(kThreads) * kDomesPerThread);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < domes.size(); ++i) keys.push_back(std::to_string(100 + i));
    for (std::size_t i = 0; i < domes.size(); ++i) attach(domes[i], keys[i].c_str());

    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int change = 1; change <= kChanges; ++change) {
                for (int d = 0; d < kDomesPerThread; ++d) {
                    const std::size_t index = static_cast<std::size_t>(t) * kDomesPerThread + static_cast<std::size_t>(d);
                    set(domes[index], static_cast<uint16_t>(std::size_t{1000} * static_cast<std::size_t>(change) + index));
                }
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    for (Dome& dome : domes) detach(dome);

    for (std::size_t i = 0; i < domes.size(); ++i)
        EXPECT_EQ(system.value(keys[i]), std::to_string(std::size_t{1000} * kChanges + i)) << keys[i];
    EXPECT_EQ(saver.status().pending, 0u);
    EXPECT_TRUE(worker_ends());
    EXPECT_EQ(system.most_workers_at_once(), 1);
    EXPECT_LT(system.writes(), kThreads * kDomesPerThread * kChanges / 10) << "changes are written together";
}

// A write the file's lock kept out is tried again once it is free, with the newest speed set
// meanwhile, not the one the first try was for.
TEST_F(SettingsSaverTest, RetryAfterTheLockComesFreeWritesTheNewestSpeed) {
    Dome dome;
    Dome other;
    attach(dome, "7");
    attach(other, "8");
    system.nextOutcome = WriteResult::Busy;
    set(dome, 1111);
    ASSERT_TRUE(eventually([&] { return saver.status().failedWrites >= 1; }));
    set(dome, 2222);
    system.nextOutcome = WriteResult::Written;
    EXPECT_TRUE(eventually([&] { return saver.status().pending == 0; }));
    EXPECT_EQ(system.value("7"), "2222");
    detach(dome);
    detach(other);
}

// A speed set while its dome's write is under way stays pending, and is written next.
TEST_F(SettingsSaverTest, SpeedSetDuringItsWriteIsWrittenNext) {
    Dome dome;
    attach(dome, "9");
    system.hold_writes();
    set(dome, 1234);
    ASSERT_TRUE(system.wait_for_held_write());
    set(dome, 4321);
    system.let_go();
    EXPECT_TRUE(eventually([&] { return system.value("9") == "4321"; })) << system.value("9");
    detach(dome);
}

// Release of a dome whose save the lock keeps out returns after one short try and leaves the
// save to the worker, which writes it once the lock is free, while another dome stays or after
// the last has gone; the last Release says what it left.
TEST_F(SettingsSaverTest, ReleaseLeavesASaveItCannotWriteToTheWorker) {
    for (const bool lastDome : {false, true}) {
        SCOPED_TRACE(lastDome ? "the last dome" : "another dome stays");
        Dome dome;
        Dome other;
        attach(dome, "10");
        if (!lastDome) attach(other, "11");
        system.nextOutcome = WriteResult::Busy;
        const uint16_t speed = lastDome ? 5005 : 5004;
        set(dome, speed);
        detach(dome);
        EXPECT_EQ(saver.status().pending, 1u) << "kept, not dropped";
        uint16_t waiting = 0;
        EXPECT_TRUE(saver.pending_speed("10", waiting)) << "a dome made again reads it";
        EXPECT_EQ(waiting, speed);
        EXPECT_EQ(any_report_has(system.reports(), "1 speed(s) not yet in the settings file"), lastDome);
        system.nextOutcome = WriteResult::Written;
        EXPECT_TRUE(eventually([&] { return system.value("10") == std::to_string(speed); }));
        if (!lastDome) detach(other);
        EXPECT_TRUE(worker_ends());
    }
    for (const uint32_t wait : system.lockWaits)
        EXPECT_LE(wait, kLastReleaseLockWaitMs) << "no write waits long for the lock";
}

// The last Release writes what is pending before it returns: nothing lands afterwards.
TEST_F(SettingsSaverTest, LastReleaseWritesBeforeItReturns) {
    Dome dome;
    attach(dome, "12");
    system.diskDelay = 50ms;
    system.hold_writes();
    set(dome, 100);
    ASSERT_TRUE(system.wait_for_held_write());  // the worker's write is under way
    set(dome, 200);
    std::thread release([&] { detach(dome); });
    system.let_go();
    release.join();
    EXPECT_EQ(system.value("12"), "200");
    const int writesAtRelease = system.writes();
    EXPECT_TRUE(worker_ends());
    EXPECT_EQ(system.writes(), writesAtRelease) << "a write landed after Release returned";
}

// No thread can be made: the change is kept, said once, and written at Release on the caller's
// thread.
TEST_F(SettingsSaverTest, SaveWhoseThreadCannotStartIsWrittenAtRelease) {
    Dome dome;
    attach(dome, "13");
    system.refuseThreads = true;
    set(dome, 300);
    set(dome, 301);
    EXPECT_EQ(saver.status().workerStartFailures, 2u);
    EXPECT_EQ(system.value("13"), "");
    detach(dome);
    EXPECT_EQ(system.value("13"), "301");
    const std::vector<std::string> reports = system.reports();
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(any_report_has(reports, "cannot start"));
}

// A full disk, then space again: the write is retried until it lands; the failure is counted
// and told once, and so is the recovery. A refusal (a read-only file) is told as one.
TEST_F(SettingsSaverTest, FailedWritesAreRetriedCountedAndTold) {
    struct Case {
        WriteResult failure;
        const char* told;
        uint16_t speed;
    };
    for (const auto& [failure, told, speed] : {Case{WriteResult::Failed, "full disk", 400},
                                               Case{WriteResult::Refused, "read-only", 401}}) {
        SCOPED_TRACE(told);
        Dome dome;
        attach(dome, "14");
        const uint64_t failedBefore = saver.status().failedWrites;
        const std::size_t reportsBefore = system.reports().size();
        system.nextOutcome = failure;
        set(dome, speed);
        ASSERT_TRUE(eventually([&] { return saver.status().failedWrites >= failedBefore + 2; })) << "retried";
        system.nextOutcome = WriteResult::Written;
        EXPECT_TRUE(eventually([&, speed = speed] { return system.value("14") == std::to_string(speed); }));
        // Told once the saver has let go of its lock, a moment after the write.
        EXPECT_TRUE(eventually([&] { return system.reports().size() >= reportsBefore + 2; }));
        const std::vector<std::string> reports = system.reports();
        ASSERT_EQ(reports.size(), reportsBefore + 2) << "one line for the streak, one for its end";
        EXPECT_NE(reports[reportsBefore].find(told), std::string::npos) << reports[reportsBefore];
        EXPECT_NE(reports[reportsBefore + 1].find("written again"), std::string::npos);
        detach(dome);
    }
}

// Without the ini folder the host keeps no settings: nothing is retried or kept.
TEST_F(SettingsSaverTest, MissingFolderKeepsNothing) {
    Dome dome;
    attach(dome, "15");
    system.nextOutcome = WriteResult::NoFolder;
    set(dome, 500);
    EXPECT_TRUE(eventually([&] { return saver.status().pending == 0; }));
    EXPECT_EQ(saver.status().failedWrites, 0u);
    detach(dome);
    EXPECT_TRUE(worker_ends());
}

// The wait after a failure doubles with each failure in a row up to its longest, on the test's
// clock.
TEST_F(SettingsSaverTest, RetriesBackOff) {
    system.manualClock = true;
    Dome dome;
    attach(dome, "16");
    system.nextOutcome = WriteResult::Failed;
    set(dome, 600);
    ASSERT_TRUE(eventually([&] { return saver.status().failedWrites == 1; }));
    uint64_t failures = 1;
    // Doubling, up to its longest, and no further.
    for (const uint64_t backOff : {kFirstRetryMs, 2 * kFirstRetryMs, 4 * kFirstRetryMs, 8 * kFirstRetryMs,
                                   16 * kFirstRetryMs, kLongestRetryMs, kLongestRetryMs}) {
        SCOPED_TRACE(backOff);
        system.clockMs += backOff - 1;
        const uint64_t looks = system.clock_reads();
        set(dome, static_cast<uint16_t>(600 + failures));  // wakes the worker
        // Woken, the worker looks at the clock again and again, one millisecond short.
        ASSERT_TRUE(eventually([&] {
            return saver.status().failedWrites != failures || system.clock_reads() >= looks + kLooks;
        }));
        EXPECT_EQ(saver.status().failedWrites, failures) << "tried again before the back-off";
        system.clockMs += 1;
        ++failures;
        EXPECT_TRUE(eventually([&] { return saver.status().failedWrites == failures; }));
    }
    system.nextOutcome = WriteResult::Written;
    system.clockMs += kLongestRetryMs;
    set(dome, 650);  // wakes the worker from its longest wait
    EXPECT_TRUE(eventually([&] { return saver.status().pending == 0; }));
    EXPECT_EQ(system.value("16"), "650");
    detach(dome);
}

// Changes right after a write wait out the interval on the saver's clock, then go in one write.
TEST_F(SettingsSaverTest, ChangesRightAfterAWriteWaitOutTheIntervalAndGoTogether) {
    system.manualClock = true;
    Dome dome;
    Dome other;
    attach(dome, "18");
    attach(other, "19");
    set(dome, 900);
    ASSERT_TRUE(eventually([&] { return system.writes() == 1; }));
    system.clockMs += kSaveIntervalMs - 1;
    const uint64_t looks = system.clock_reads();
    set(dome, 901);
    set(other, 902);
    ASSERT_TRUE(eventually([&] { return system.writes() != 1 || system.clock_reads() >= looks + kLooks; }));
    EXPECT_EQ(system.writes(), 1) << "written before the interval was over";
    system.clockMs += 1;
    EXPECT_TRUE(eventually([&] { return saver.status().pending == 0; }));
    EXPECT_EQ(system.writes(), 2);
    EXPECT_EQ(system.value("18"), "901");
    EXPECT_EQ(system.value("19"), "902");
    detach(dome);
    detach(other);
}

// A dome released while its save waits for the file's lock, and made again at once: both saves
// wait under one key; the new dome reads the newer speed, and the file ends with it.
TEST_F(SettingsSaverTest, ADomeMadeAgainReadsAndKeepsItsNewestSpeed) {
    Dome before;
    Dome after;
    Dome other;
    attach(other, "20");
    attach(before, "21");
    system.nextOutcome = WriteResult::Busy;
    set(before, 801);
    detach(before);
    attach(after, "21");
    set(after, 802);
    EXPECT_EQ(saver.status().pending, 2u);
    uint16_t waiting = 0;
    EXPECT_TRUE(saver.pending_speed("21", waiting));
    EXPECT_EQ(waiting, 802);
    system.nextOutcome = WriteResult::Written;
    EXPECT_TRUE(eventually([&] { return saver.status().pending == 0; }));
    EXPECT_EQ(system.value("21"), "802");
    detach(after);
    detach(other);
}

// Once the process ends no thread may start: the change is written at the end, on the
// thread that ends it.
TEST_F(SettingsSaverTest, ProcessEndWritesOnItsOwnThread) {
    Dome dome;
    attach(dome, "17");
    system.processEnding = true;
    set(dome, 700);
    EXPECT_EQ(system.workers_started(), 0);
    saver.write_at_process_end();
    EXPECT_EQ(system.value("17"), "700");
    detach(dome);
}

// What a killed writer left is cleared when the saver starts serving domes: at the first dome,
// and again at the first one after all had gone; not at every dome, as each clear touches the
// file.
TEST_F(SettingsSaverTest, LeftoversAreClearedWhenTheFirstDomeComes) {
    Dome first;
    Dome second;
    attach(first, "31");
    EXPECT_EQ(system.leftoverClears.load(), 1);
    attach(second, "32");
    EXPECT_EQ(system.leftoverClears.load(), 1) << "a second dome while the first is there";
    detach(first);
    detach(second);
    Dome again;
    attach(again, "33");
    EXPECT_EQ(system.leftoverClears.load(), 2) << "the first dome after all had gone";
    detach(again);
}

}  // namespace
}  // namespace vesk::driver
