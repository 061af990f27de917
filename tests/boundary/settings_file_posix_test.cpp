// The settings file where POSIX lets it be something other than a plain file, or lets another
// process hold its lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// Far beyond any wait the driver may make, short of a hang.
constexpr auto kBound = test::kWorkerBound;
// A speed change waits 20 ms for the settings lock; this bound only tells that from waiting
// for the holder.
constexpr auto kPromptBound = 2s;

uint16_t speed_word(PtzDriverInterface* driver) {
    return __atomic_load_n(static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), __ATOMIC_RELAXED);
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

// Another process that holds the settings file's writers' lock (flock on the file itself)
// until told to let go, or until the test ends.
class SettingsLockHolder {
public:
    explicit SettingsLockHolder(const std::filesystem::path& file) {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe in the child of a threaded process.
            ::close(ready[0]);
            ::close(go[1]);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (::write(ready[1], &locked, 1) != 1) ::_exit(1);
            char ignored = 0;
            while (::read(go[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        goFd_ = go[1];
        char locked = 'n';
        held_ = pid_ > 0 && ::read(ready[0], &locked, 1) == 1 && locked == 'y';
        ::close(ready[0]);
    }
    ~SettingsLockHolder() { let_go(); }
    SettingsLockHolder(const SettingsLockHolder&) = delete;
    SettingsLockHolder& operator=(const SettingsLockHolder&) = delete;
    bool held() const { return held_; }
    void let_go() {
        if (goFd_ >= 0) ::close(goFd_);
        goFd_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        held_ = false;
    }

private:
    pid_t pid_ = -1;
    int goFd_ = -1;
    bool held_ = false;
};

class SettingsFilePosix : public testing::Test {
protected:
    static void set_speed(PtzDriverInterface* driver, uint8_t first, uint8_t second) {
        const uint8_t speeds[2] = {first, second};
        EXPECT_EQ(driver->PtzControl(kSetSpeed, speeds, 2), kHandled);
    }

    // A speed change made while nothing lets go of the settings lock: true when it returned
    // within the bound, and fast (the driver waits 20 ms for the lock, then leaves the write to
    // the dome's saver).
    static bool set_speed_returns_promptly(PtzDriverInterface* driver, uint8_t first, uint8_t second,
                                           SettingsLockHolder& holder) {
        const auto start = Clock::now();
        if (!returns_within_bound([&] { set_speed(driver, first, second); }, [&] { holder.let_go(); }))
            return false;
        return Clock::now() - start < kPromptBound;
    }

    bool wait_for_settings(const std::string& text) const {
        const auto deadline = Clock::now() + kBound;
        while (workdir.read_settings().find(text) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    TempWorkdir workdir;
    RecordingHost host;
};

// While another process holds the settings lock, a speed change returns at once, the dome
// keeps repeating and a stop goes out; once the lock is free the file gets the host's last
// speed.
TEST_F(SettingsFilePosix, SpeedChangeWaitingForTheFileHoldsUpNothingElse) {
    workdir.write_settings("[Vesk]\n31=818\n");
    PtzDriverInterface* dome = host.create_addressed(31, 2, 5);
    ASSERT_NE(dome, nullptr);
    ASSERT_EQ(dome->PtzControl(kUp, nullptr, 0), kHandled);
    ASSERT_TRUE(host.wait_for_count(1));

    SettingsLockHolder holder(workdir.settings_file());
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(set_speed_returns_promptly(dome, 50, 100, holder));
    EXPECT_TRUE(set_speed_returns_promptly(dome, 20, 30, holder));
    EXPECT_EQ(speed_word(dome), 20 + 256 * 30);

    EXPECT_TRUE(host.wait_for_count(host.count() + 2, kBound)) << "the move keeps repeating";
    EXPECT_TRUE(returns_within_bound([dome] { dome->PtzControl(kStop, nullptr, 0); },
                                     [&holder] { holder.let_go(); }))
        << "the stop waited for the settings file";
    EXPECT_EQ(host.records().back().mode, 100u) << "the stop frames went out";
    EXPECT_EQ(workdir.read_settings(), "[Vesk]\n31=818\n") << "nothing written under the lock";

    holder.let_go();
    EXPECT_TRUE(wait_for_settings("31=7700")) << workdir.read_settings();
}

// A writer killed in the middle of a write leaves its temporary file beside the settings file.
// The next start (the first dome) removes it, unless another process holds the file's lock: that
// writer may be writing the temporary file right now.
TEST_F(SettingsFilePosix, TemporaryFileLeftByAKilledWriterIsRemovedAtTheNextStart) {
    const std::filesystem::path temporary = workdir.settings_file().string() + ".tmp";
    for (const bool lockHeldElsewhere : {false, true}) {
        SCOPED_TRACE(lockHeldElsewhere ? "another process holds the lock" : "the lock is free");
        workdir.write_settings("[Vesk]\n36=4660\n");
        std::ofstream(temporary) << "[Vesk]\n36=1";  // cut short by the kill
        std::unique_ptr<SettingsLockHolder> holder;
        if (lockHeldElsewhere) {
            holder = std::make_unique<SettingsLockHolder>(workdir.settings_file());
            ASSERT_TRUE(holder->held());
        }
        PtzDriverInterface* dome = host.create_addressed(36, 1, 1);
        ASSERT_NE(dome, nullptr);
        EXPECT_EQ(speed_word(dome), 4660) << "the file is read, not the temporary one";
        EXPECT_EQ(std::filesystem::exists(temporary), lockHeldElsewhere);
        host.release(dome);
        EXPECT_EQ(workdir.read_settings(), "[Vesk]\n36=4660\n") << "the file itself is left as it was";
        std::filesystem::remove(temporary);
    }
}

// Two domes' speed changes wait for neither each other nor the holder; each dome's last speed
// reaches the file once the lock is free.
TEST_F(SettingsFilePosix, DomesDoNotWaitForEachOthersWrites) {
    PtzDriverInterface* first = host.create_addressed(32, 1, 1);
    PtzDriverInterface* second = host.create_addressed(33, 1, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    SettingsLockHolder holder(workdir.settings_file());
    ASSERT_TRUE(holder.held());

    std::atomic<int> prompt{0};
    std::thread a([&] {
        for (uint8_t n = 1; n <= 10; ++n) prompt += set_speed_returns_promptly(first, n, 1, holder) ? 1 : 0;
    });
    std::thread b([&] {
        for (uint8_t n = 1; n <= 10; ++n) prompt += set_speed_returns_promptly(second, n, 2, holder) ? 1 : 0;
    });
    a.join();
    b.join();
    EXPECT_EQ(prompt.load(), 20);
    EXPECT_TRUE(holder.held()) << "every change returned while the lock was held";

    holder.let_go();
    EXPECT_TRUE(wait_for_settings("32=" + std::to_string(10 + 256 * 1))) << workdir.read_settings();
    EXPECT_TRUE(wait_for_settings("33=" + std::to_string(10 + 256 * 2))) << workdir.read_settings();
}

// Release while a save waits for a lock that another process keeps: Release returns within
// its bound and leaves the save to the saver, which writes it once the lock is free, the last
// dome gone or not.
TEST_F(SettingsFilePosix, ReleaseLeavesASaveTheLockHolderKeepsOutToTheSaver) {
    for (const bool lastDome : {false, true}) {
        SCOPED_TRACE(lastDome ? "the last dome" : "another dome stays");
        workdir.write_settings("[Vesk]\n34=818\n");
        PtzDriverInterface* other = lastDome ? nullptr : host.create_addressed(35, 1, 2);
        PtzDriverInterface* dome = host.create_addressed(34, 1, 1);
        ASSERT_NE(dome, nullptr);
        SettingsLockHolder holder(workdir.settings_file());
        ASSERT_TRUE(holder.held());
        set_speed(dome, 20, 30);

        bool released = false;
        EXPECT_TRUE(returns_within_bound([&] { released = host.release(dome) < 2s; }, [&] { holder.let_go(); }));
        EXPECT_TRUE(released) << "Release waited for the lock holder";
        EXPECT_EQ(workdir.read_settings(), "[Vesk]\n34=818\n") << "nothing written past the lock";
        holder.let_go();
        EXPECT_TRUE(wait_for_settings("34=7700")) << workdir.read_settings();
        if (other != nullptr) host.release(other);
    }
}

// inotify counts the times the file is put in place: without coalescing, each change would
// be one.
TEST_F(SettingsFilePosix, StreamOfChangesIsWrittenAFewTimesASecond) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (workdir.path() / "ini").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    PtzDriverInterface* dome = host.create_addressed(35, 1, 1);
    ASSERT_NE(dome, nullptr);
    ASSERT_EQ(dome->PtzControl(kUp, nullptr, 0), kHandled);

    const auto start = Clock::now();
    constexpr int kChanges = 50;
    for (int n = 1; n <= kChanges; ++n) set_speed(dome, static_cast<uint8_t>(n), 7);
    const auto span = Clock::now() - start;
    ASSERT_TRUE(wait_for_settings("35=" + std::to_string(kChanges + 256 * 7))) << workdir.read_settings();
    // A write at once, then one per 250 ms interval while changes come, and the last one.
    const auto allowed = 2 + std::chrono::duration_cast<std::chrono::milliseconds>(span).count() / 250;
    int renames = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n = 0; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && std::string(event->name) == "PTZ.ini") ++renames;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_GE(renames, 1);
    EXPECT_LE(renames, allowed) << "changes made over " << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
}

// Runs the second host (settings_file_child) in the current directory as the user nobody, to
// set one dome's speeds. Its exit status, or -1 when it could not run.
int run_second_user(uint64_t deviceId, int first, int second) {
    const std::string id = std::to_string(deviceId);
    const std::string firstText = std::to_string(first);
    const std::string secondText = std::to_string(second);
    const char* argv[] = {VESK_SETTINGS_CHILD, id.c_str(), firstText.c_str(), secondText.c_str(), nullptr};
    constexpr uid_t kNobody = 65534;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(126);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void allow(const std::filesystem::path& path, std::filesystem::perms perms) {
    std::filesystem::permissions(path, perms);
}

constexpr auto kEveryone = std::filesystem::perms::all;
constexpr auto kEveryoneReads = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                std::filesystem::perms::others_exec;
constexpr auto kEveryoneWritesTheFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                        std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                                        std::filesystem::perms::others_read | std::filesystem::perms::others_write;

// Two users who may both write the settings file (a service and an operator): the second
// saves after the first has written, as on Windows. A lock file that an older version left
// with its maker's umask is no obstacle.
TEST_F(SettingsFilePosix, SecondUserSavesWhereTheFirstWrote) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the second host as the user nobody";
    allow(workdir.path(), kEveryoneReads);
    allow(workdir.path() / "ini", kEveryone);
    workdir.write_settings("[Vesk]\n36=818\n");
    allow(workdir.settings_file(), kEveryoneWritesTheFile);
    {
        std::ofstream stale(workdir.path() / "ini" / "PTZ.ini.lock");
    }
    allow(workdir.path() / "ini" / "PTZ.ini.lock", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);

    PtzDriverInterface* dome = host.create_addressed(36, 1, 1);
    ASSERT_NE(dome, nullptr);
    set_speed(dome, 20, 30);
    ASSERT_TRUE(wait_for_settings("36=7700")) << workdir.read_settings();

    ASSERT_EQ(run_second_user(37, 40, 50), 0);
    EXPECT_NE(workdir.read_settings().find("37=" + std::to_string(40 + 256 * 50)), std::string::npos)
        << workdir.read_settings();
    EXPECT_NE(workdir.read_settings().find("36=7700"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(workdir.settings_file()).permissions(), kEveryoneWritesTheFile)
        << "the file stays writable for both";

    set_speed(dome, 60, 70);
    EXPECT_TRUE(wait_for_settings("36=" + std::to_string(60 + 256 * 70))) << workdir.read_settings();
}

// A folder that takes no new file (no temporary beside the file) with a file its user may
// write: the file is rewritten in place, as Windows' profile functions do.
TEST_F(SettingsFilePosix, ReadOnlyFolderWithAWritableFileIsWrittenInPlace) {
    workdir.write_settings("[Other]\nx=1\n[Vesk]\n38=818\n39=5\n");
    struct stat before {};
    ASSERT_EQ(::stat(workdir.settings_file().c_str(), &before), 0);
    if (::geteuid() == 0) {
        // Root writes any folder: the host runs as nobody, who may write the file only.
        allow(workdir.path(), kEveryoneReads);
        allow(workdir.path() / "ini", kEveryoneReads);
        allow(workdir.settings_file(), kEveryoneWritesTheFile);
        ASSERT_EQ(run_second_user(38, 20, 30), 0);
    } else {
        allow(workdir.path() / "ini", kEveryoneReads & ~std::filesystem::perms::owner_write);
        PtzDriverInterface* dome = host.create(38);
        ASSERT_NE(dome, nullptr);
        set_speed(dome, 20, 30);
        host.release(dome);
        allow(workdir.path() / "ini", kEveryoneReads);
    }
    EXPECT_EQ(workdir.read_settings(), "[Other]\nx=1\n[Vesk]\n38=7700\n39=5\n");
    struct stat after {};
    ASSERT_EQ(::stat(workdir.settings_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    EXPECT_FALSE(std::filesystem::exists(workdir.path() / "ini" / "PTZ.ini.tmp"));
}

// A speed change that waits for the file while a tour runs stores the host's speed, not the
// speeds the tour's visits set meanwhile: the second change waits behind the first, which
// waits for the file, while the visits go on.
TEST_F(SettingsFilePosix, SpeedChangeWaitingForTheFileStoresTheHostsSpeedWhileATourRuns) {
    PtzDriverInterface* dome = host.create_addressed(32, 2, 5);
    ASSERT_NE(dome, nullptr);
    const uint8_t tour[] = {2, 1, 10, 10, 0, 2, 20, 20, 0};  // no dwell
    ASSERT_EQ(dome->PtzControl(kStartTour, tour, sizeof tour), kHandled);
    ASSERT_TRUE(host.wait_for_count(1));

    SettingsLockHolder holder(workdir.path() / "ini" / "PTZ.ini.lock");
    ASSERT_TRUE(holder.held());
    std::thread first([dome] { set_speed(dome, 50, 100); });
    // Setting the scene: the first change waits for the file, then the second one behind it
    // while the visits set their speeds. Too short a pause only lets the test pass.
    std::this_thread::sleep_for(100ms);
    std::thread last([dome] { set_speed(dome, 20, 30); });
    std::this_thread::sleep_for(100ms);
    holder.let_go();
    first.join();
    last.join();
    EXPECT_TRUE(wait_for_settings("32=7700")) << workdir.read_settings();
    EXPECT_EQ(dome->PtzControl(kStopTour, nullptr, 0), kHandled);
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
    host.release(dome);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left in place, as any file that is not ours to rewrite";
    // The speed is kept until a file takes it.
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    EXPECT_TRUE(wait_for_settings("41=" + std::to_string(10 + 256 * 20)));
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
