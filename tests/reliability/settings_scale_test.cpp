// Saving speeds at the scale of a large host: as many domes as a 32-bit process holds with room
// to spare, each given one speed by one of many host threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/recording_host.h"
#include "support/temp_workdir.h"
#include "support/thread_watch.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// Every key=value line of the file (line ends and blanks around the value dropped).
std::map<std::string, std::string> settings_entries(const std::string& text) {
    std::map<std::string, std::string> entries;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) entries[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return entries;
}

// 900 domes, 30 host threads, each giving its share of the domes one speed at the same moment:
// one thread does all the saving (the process never has more than one thread beyond the domes'
// workers and the hosts'), and every dome's speed reaches the file.
TEST(SettingsScale, NineHundredDomesFromThirtyHostThreadsAreSavedByOneThread) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers watch the same path with fewer domes: 900 cost half a minute under them.
    constexpr std::size_t kDomes = 200;
#else
    constexpr std::size_t kDomes = 900;
#endif
    constexpr std::size_t kHostThreads = 30;
    constexpr uint64_t kFirstId = 7000;
    constexpr uint16_t kFirstSpeed = 1000;
    // Under 32-bit Wine the system's profile writer rewrites the file once per key: tens of
    // seconds for 900 keys, far more where its code is emulated.
    constexpr auto kFileBound = 600s;

    TempWorkdir workdir;
    RecordingHost host;
    std::vector<PtzDriverInterface*> domes;
    for (std::size_t i = 0; i < kDomes; ++i) {
        domes.push_back(host.create(kFirstId + i));
        ASSERT_NE(domes.back(), nullptr) << "dome " << i;
    }

    std::latch ready(kHostThreads);
    std::latch go(1);
    std::vector<std::thread> hosts;
    for (std::size_t t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t] {
            ready.count_down();
            go.wait();
            for (std::size_t i = t; i < kDomes; i += kHostThreads) {
                const auto speed = static_cast<uint16_t>(kFirstSpeed + i);
                const uint8_t block[2] = {static_cast<uint8_t>(speed & 0xFF), static_cast<uint8_t>(speed >> 8)};
                EXPECT_EQ(domes[i]->PtzControl(kSetSpeed, block, 2), kHandled);
            }
        });
    }
    ready.wait();
    // Every dome's worker and every host thread exists now: only the saver may come on top.
    const std::size_t before = process_thread_count();
    EXPECT_GT(before, kDomes + kHostThreads);
    std::size_t most = before;
    go.count_down();  // before any check can end the test: the host threads must be joined

    std::map<std::string, std::string> entries;
    const auto allStored = [&] {
        most = std::max(most, process_thread_count());
        entries = settings_entries(workdir.read_settings());
        for (std::size_t i = 0; i < kDomes; ++i) {
            const auto found = entries.find(std::to_string(kFirstId + i));
            if (found == entries.end() || found->second != std::to_string(kFirstSpeed + i)) return false;
        }
        return true;
    };
    const bool stored = eventually(allStored, kFileBound, 20ms);
    for (std::thread& thread : hosts) thread.join();
    EXPECT_TRUE(stored) << entries.size() << " entries in the file";
    EXPECT_LE(most, before + 1) << "threads before the speed changes: " << before;

    for (PtzDriverInterface* dome : domes) host.release(dome);
    EXPECT_TRUE(allStored());
}

}  // namespace
}  // namespace vesk::test
