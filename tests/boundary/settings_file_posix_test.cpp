// The settings file where POSIX lets it be something other than a plain file, or lets another
// process hold its lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// Far beyond any wait the driver may make, short of a hang.
constexpr auto kBound = 10s;

uint16_t speed_word(PtzDriverInterface* driver) {
    return __atomic_load_n(static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), __ATOMIC_RELAXED);
}

bool wait_for_speed_word(PtzDriverInterface* driver, uint16_t expected) {
    const auto deadline = Clock::now() + kBound;
    while (speed_word(driver) != expected) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs call on its own thread. True when it returned within the bound; otherwise unblock runs
// (so that the call can end and the test with it) and the result is false.
bool returns_within_bound(const std::function<void()>& call, const std::function<void()>& unblock) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
        call();
        done.set_value();
    });
    const bool inTime = finished.wait_for(kBound) == std::future_status::ready;
    if (!inTime) unblock();
    runner.join();
    return inTime;
}

// Another process's writer, as the settings file's cross-process lock sees it.
class SettingsLockHolder {
public:
    explicit SettingsLockHolder(const std::filesystem::path& lockFile)
        : fd_(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) let_go();
    }
    ~SettingsLockHolder() { let_go(); }
    SettingsLockHolder(const SettingsLockHolder&) = delete;
    SettingsLockHolder& operator=(const SettingsLockHolder&) = delete;
    bool held() const { return fd_ >= 0; }
    void let_go() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class SettingsFilePosix : public testing::Test {
protected:
    static void set_speed(PtzDriverInterface* driver, uint8_t first, uint8_t second) {
        const uint8_t speeds[2] = {first, second};
        EXPECT_EQ(driver->PtzControl(kSetSpeed, speeds, 2), kHandled);
    }

    TempWorkdir workdir;
    RecordingHost host;
};

// While anyone holds the settings file's lock, a speed change waits to write the file, but the
// dome keeps repeating and a stop goes out at once; the file ends with the host's last speed.
TEST_F(SettingsFilePosix, SpeedChangeWaitingForTheFileHoldsUpNothingElse) {
    PtzDriverInterface* dome = host.create_addressed(31, 2, 5);
    ASSERT_NE(dome, nullptr);
    ASSERT_EQ(dome->PtzControl(kUp, nullptr, 0), kHandled);
    ASSERT_TRUE(host.wait_for_count(1));

    SettingsLockHolder holder(workdir.path() / "ini" / "PTZ.ini.lock");
    ASSERT_TRUE(holder.held());
    std::thread first([dome] { set_speed(dome, 50, 100); });
    ASSERT_TRUE(wait_for_speed_word(dome, 50 + 256 * 100));
    std::thread last([dome] { set_speed(dome, 20, 30); });
    ASSERT_TRUE(wait_for_speed_word(dome, 20 + 256 * 30));

    EXPECT_TRUE(host.wait_for_count(host.count() + 2, kBound)) << "the move keeps repeating";
    const auto stopStart = Clock::now();
    EXPECT_TRUE(returns_within_bound([dome] { dome->PtzControl(kStop, nullptr, 0); },
                                     [&holder] { holder.let_go(); }))
        << "the stop waited for the settings file";
    RecordProperty("stop_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   Clock::now() - stopStart).count()));
    EXPECT_EQ(host.records().back().mode, 100u) << "the stop frames went out";

    holder.let_go();
    first.join();
    last.join();
    EXPECT_NE(workdir.read_settings().find("31=7700"), std::string::npos) << workdir.read_settings();
}

// A FIFO is never opened for reading in a way that waits for a writer.
TEST_F(SettingsFilePosix, FifoInPlaceOfTheFileIsNeverWaitedOn) {
    const std::string fifo = workdir.settings_file().string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto unblock = [&fifo] {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    };
    PtzDriverInterface* dome = nullptr;
    EXPECT_TRUE(returns_within_bound([&] { dome = host.create_addressed(41, 1, 1); }, unblock));
    ASSERT_NE(dome, nullptr);
    EXPECT_EQ(speed_word(dome), 20046);
    EXPECT_TRUE(returns_within_bound([dome] { set_speed(dome, 10, 20); }, unblock));
    EXPECT_EQ(speed_word(dome), 10 + 256 * 20);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left in place, as any file that is not ours to rewrite";
}

// The file may be a link to where the host keeps its settings: the write goes there and the
// link stays.
TEST_F(SettingsFilePosix, SymbolicLinkIsWrittenThrough) {
    const std::filesystem::path shared = workdir.path() / "shared";
    std::filesystem::create_directory(shared);
    const std::filesystem::path target = shared / "speeds.ini";
    {
        std::ofstream out(target, std::ios::binary);
        out << "[Vesk]\n51=818\n52=5\n";
    }
    std::filesystem::create_symlink("../shared/speeds.ini", workdir.settings_file());

    PtzDriverInterface* dome = host.create(51);
    ASSERT_NE(dome, nullptr);
    EXPECT_EQ(speed_word(dome), 818);
    set_speed(dome, 20, 30);
    host.release(dome);

    EXPECT_TRUE(std::filesystem::is_symlink(workdir.settings_file()));
    std::ifstream in(target, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "[Vesk]\n51=7700\n52=5\n");
}

}  // namespace
}  // namespace vesk::test
