// Many domes, several host threads each, a random mix of every command and of bad input, objects
// released and made again while the others run, and a send function that is sometimes slow.
// Every call that reaches the send function is checked as it arrives.
//
// VESK_STRESS_SECONDS sets the run time (default 20), VESK_STRESS_SEED the random seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_interface.h"
#include "frame_check.h"
#include "support/temp_workdir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_STRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_STRESS_SANITIZED 1
#endif
#endif

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;

#ifdef _WIN32
// mingw-w64's std::shared_mutex (a winpthreads read-write lock) lets a writer in beside
// readers under Wine; a plain mutex excludes reliably, at the cost of readers waiting their turn.
class SharedGate {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    void lock_shared() { mutex_.lock(); }
    void unlock_shared() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};
#else
using SharedGate = std::shared_mutex;
#endif

constexpr int kDomes = 24;
constexpr int kThreadsPerDome = 3;
constexpr uint16_t kDefaultSpeedWord = 20046;
// Release waits at most 1000 ms per worker; the slow sends below stay far under that.
#ifdef VESK_STRESS_SANITIZED
constexpr auto kReleaseBound = 1500ms;
#else
constexpr auto kReleaseBound = 1100ms;
#endif

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

uint32_t pick(Rng& rng, uint32_t below) { return static_cast<uint32_t>(rng() % below); }

// Failures from any thread, kept to the first few so that one fault does not flood the log.
class Faults {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (++count_ <= 10) first_.push_back(what);
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return count_;
    }
    std::string summary() const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string out;
        for (const auto& line : first_) out += "  " + line + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    std::vector<std::string> first_;
};

Faults faults;

struct Dome {
    uint64_t id = 0;
    // Address changes of one dome are made one at a time, while its other threads go on
    // commanding it. During a change a frame may carry either address (and line), never a mix.
    std::mutex addressMutex;
    std::atomic<uint32_t> port{0};
    std::atomic<uint32_t> address{0};
    std::atomic<uint32_t> previousPort{0};
    std::atomic<uint32_t> previousAddress{0};
    // Speed changes of one dome are made one at a time, so that the last one is known.
    std::mutex speedMutex;
    std::optional<uint16_t> lastStored;
};

// What the send function knows of a live or released object.
struct Entry {
    Dome* dome = nullptr;
    std::atomic<int> sendsUnderWay{0};
    std::atomic<bool> released{false};
};

class Registry {
public:
    std::shared_ptr<Entry> add(PtzDriverInterface* driver, Dome* dome) {
        auto entry = std::make_shared<Entry>();
        entry->dome = dome;
        std::unique_lock<SharedGate> hold(mutex_);
        entries_[driver] = entry;  // an address the allocator gives out again is a new object
        return entry;
    }
    std::shared_ptr<Entry> find(PtzDriverInterface* driver) const {
        std::shared_lock<SharedGate> hold(mutex_);
        auto it = entries_.find(driver);
        return it == entries_.end() ? nullptr : it->second;
    }

private:
    mutable SharedGate mutex_;
    std::map<PtzDriverInterface*, std::shared_ptr<Entry>> entries_;
};

Registry registry;

struct Counters {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> frames12{0};
    std::atomic<uint64_t> frames11{0};
    std::atomic<uint64_t> frames5{0};
    std::atomic<uint64_t> repeatFrames{0};
    std::atomic<uint64_t> slowSends{0};
    std::atomic<uint64_t> strays{0};
    std::atomic<uint64_t> overlaps{0};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> toursStarted{0};
    std::atomic<uint64_t> speedChanges{0};
    std::atomic<uint64_t> addressChanges{0};
    std::atomic<uint64_t> objects{0};
    std::atomic<int64_t> longestReleaseUs{0};
};

Counters counters;

std::string hex_of(const uint8_t* bytes, uint32_t count) {
    std::string out;
    char cell[4];
    for (uint32_t i = 0; i < count && i < 16; ++i) {
        (void)std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
        out += cell;
    }
    return out;
}

// The host's send function: checks the call, then is sometimes slow, as a busy line is.
int32_t VESK_CALL checking_send(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes, uint32_t count,
                                uint32_t mode) {
    const std::shared_ptr<Entry> entry = registry.find(driver);
    if (entry == nullptr || entry->released.load()) {
        ++counters.strays;
        return 0;
    }
    if (entry->sendsUnderWay.fetch_add(1) != 0) ++counters.overlaps;  // the object lock is not held
    const Dome& dome = *entry->dome;
    const auto address = static_cast<uint8_t>(dome.address.load() & 0xFFu);
    const auto previousAddress = static_cast<uint8_t>(dome.previousAddress.load() & 0xFFu);
    const char* fault = frame_fault(bytes, count, address, mode);
    if (fault != nullptr && frame_fault(bytes, count, previousAddress, mode) == nullptr) fault = nullptr;
    if (fault != nullptr)
        faults.add(std::string("frame: ") + fault + ": " + hex_of(bytes, count) + "(dome " +
                   std::to_string(dome.id) + ", mode " + std::to_string(mode) + ")");
    if (port != (dome.port.load() & 0xFFFFu) && port != (dome.previousPort.load() & 0xFFFFu))
        faults.add("port is not the dome's port");

    ++counters.frames;
    if (count == 12) ++counters.frames12;
    if (count == 11) ++counters.frames11;
    if (count == 5) ++counters.frames5;
    if (mode == 0) ++counters.repeatFrames;

    thread_local Rng rng(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    if (pick(rng, 150) == 0) {
        ++counters.slowSends;
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + pick(rng, 20)));
    }
    entry->sendsUnderWay.fetch_sub(1);
    return 0;
}

// A parameter block on the heap, exactly as long as the host claims, so that a read past its end
// is caught by the address sanitizer.
struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length = 0;
    const void* data() const { return bytes.get(); }
};

Block make_block(Rng& rng, uint32_t length) {
    Block block{length != 0 ? std::make_unique<uint8_t[]>(length) : nullptr, length};
    for (uint32_t i = 0; i < length; ++i) block.bytes[i] = static_cast<uint8_t>(rng());
    return block;
}

Block tour_block(Rng& rng, uint8_t entries) {
    Block block = make_block(rng, 1u + 4u * entries);
    block.bytes[0] = entries;
    for (uint32_t k = 0; k < entries; ++k) block.bytes[1 + 4 * k + 3] = static_cast<uint8_t>(pick(rng, 2));  // dwell 0-1 s
    return block;
}

// The result the host is owed for a code and a block, from the public contract.
int32_t expected_result(uint32_t code, const void* param, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(param);
    if ((code >= 1 && code <= 16) || code == 27 || code == 162) return kHandled;
    if (code == 25 || code == 26) return bytes != nullptr && length >= 1 ? kHandled : kUnhandled;
    if (code == 160) return bytes != nullptr && length >= 2 ? kHandled : kUnhandled;
    if (code == 161) {
        if (bytes == nullptr || length < 1) return kUnhandled;
        if (bytes[0] == 0) return kEmptyTour;
        return length >= 1u + 4u * bytes[0] ? kHandled : kUnhandled;
    }
    return kUnhandled;
}

void control(PtzDriverInterface* driver, const Dome& dome, uint32_t code, const void* param, uint32_t length) {
    const int32_t expected = expected_result(code, param, length);
    const int32_t result = driver->PtzControl(code, param, length);
    ++counters.calls;
    if (result != kHandled) ++counters.refused;
    if (code == kStartTour && result == kHandled) ++counters.toursStarted;
    if (result != expected)
        faults.add("PtzControl(" + std::to_string(code) + ", length " + std::to_string(length) + ") on dome " +
                   std::to_string(dome.id) + " gave " + std::to_string(result) + ", owed " +
                   std::to_string(expected));
}

uint32_t unhandled_code(Rng& rng) {
    static constexpr uint32_t kEdges[] = {0, 17, 24, 28, 159, 163, 0xFFFFFFFFu, 0x80000000u, 256 + 1};
    if (pick(rng, 2) == 0) return kEdges[pick(rng, std::size(kEdges))];
    for (;;) {
        const auto code = static_cast<uint32_t>(rng());
        if (expected_result(code, nullptr, 0) == kUnhandled && code != 25 && code != 26 && code != 160 &&
            code != 161)
            return code;
    }
}

void change_address(PtzDriverInterface* driver, Dome& dome, Rng& rng) {
    std::lock_guard<std::mutex> one(dome.addressMutex);
    const uint32_t port = pick(rng, 0x20000);
    const uint32_t address = pick(rng, 0x200);  // above 255 only the low byte reaches the frames
    dome.port.store(port);
    dome.address.store(address);
    if (driver->SetAddress(port, address, static_cast<uint32_t>(rng())) != 0) faults.add("SetAddress did not return 0");
    dome.previousPort.store(port);
    dome.previousAddress.store(address);
    ++counters.addressChanges;
}

void read_only_calls(PtzDriverInterface* driver, Rng& rng) {
    driver->ReservedA();
    if (driver->GetModuleInstance() == nullptr) faults.add("GetModuleInstance gave null");
    const auto a = static_cast<uint32_t>(rng());
    const auto b = static_cast<uint32_t>(rng());
    if (driver->ReservedB(a, b) != 1 || driver->ReservedC(a, b) != 1 || driver->ReservedD(a, b) != 0)
        faults.add("reserved operation result");
    auto* speed = static_cast<uint16_t*>(driver->GetParam(1, a));
    auto* tour = static_cast<void**>(driver->GetParam(2, b));
    if (speed == nullptr || tour == nullptr) faults.add("GetParam 1 or 2 gave null");
    // A host reads both words at any time; they are written in single stores.
    if (speed != nullptr) (void)__atomic_load_n(speed, __ATOMIC_RELAXED);
    if (tour != nullptr) (void)__atomic_load_n(tour, __ATOMIC_RELAXED);
    const uint32_t other = pick(rng, 2) == 0 ? 0u : 3u + static_cast<uint32_t>(rng() % 0xFFFFFFF0u);
    if (driver->GetParam(other, a) != nullptr) faults.add("GetParam of another type gave an address");
}

// A block the code cannot take: null, or shorter than the code reads; an empty tour list.
void send_bad_block(PtzDriverInterface* driver, Dome& dome, Rng& rng) {
    static constexpr uint32_t kReaders[] = {kGotoPreset, kAuxiliary, kSetSpeed, kStartTour};
    const uint32_t code = kReaders[pick(rng, 4)];
    const uint32_t shape = pick(rng, 4);
    if (shape == 0) {
        control(driver, dome, code, nullptr, pick(rng, 2) == 0 ? 0 : 1 + pick(rng, 8));
    } else if (shape == 1 && code == kStartTour) {
        Block block = tour_block(rng, static_cast<uint8_t>(1 + pick(rng, 255)));
        block.length = pick(rng, block.length);  // claims less than the list needs
        auto cut = make_block(rng, block.length);
        if (block.length != 0) std::copy_n(block.bytes.get(), block.length, cut.bytes.get());
        control(driver, dome, code, cut.data(), cut.length);
    } else if (shape == 2 && code == kStartTour) {
        Block block = make_block(rng, 1 + pick(rng, 8));
        block.bytes[0] = 0;
        control(driver, dome, code, block.data(), block.length);
    } else {
        const Block block = make_block(rng, code == kSetSpeed ? pick(rng, 2) : 0);
        control(driver, dome, code, block.length != 0 ? block.data() : nullptr, block.length);
    }
}

void set_random_speed(PtzDriverInterface* driver, Dome& dome, Rng& rng) {
    std::lock_guard<std::mutex> one(dome.speedMutex);
    const Block block = make_block(rng, 2 + pick(rng, 3));
    control(driver, dome, kSetSpeed, block.data(), block.length);
    dome.lastStored = static_cast<uint16_t>(block.bytes[0] | (block.bytes[1] << 8));
    ++counters.speedChanges;
}

// One host thread driving one dome until told to stop.
void host_thread(PtzDriverInterface* driver, Dome& dome, const std::atomic<bool>& stop, uint64_t seed) {
    Rng rng(seed);
    while (!stop.load()) {
        const uint32_t roll = pick(rng, 1000);
        if (roll < 20) {
            change_address(driver, dome, rng);
            continue;
        }
        if (roll < 300) {
            control(driver, dome, 1 + pick(rng, 15), nullptr, 0);  // moves, lens, one-shot 9
        } else if (roll < 380) {
            control(driver, dome, kStop, nullptr, 0);
        } else if (roll < 520) {
            static constexpr uint32_t kDirect[] = {kGotoPreset, kAuxiliary, kReset};
            const Block block = make_block(rng, 1 + pick(rng, 4));
            control(driver, dome, kDirect[pick(rng, 3)], block.data(), block.length);
        } else if (roll < 560) {
            set_random_speed(driver, dome, rng);
        } else if (roll < 610) {
            const Block block = tour_block(rng, static_cast<uint8_t>(1 + pick(rng, 6)));
            control(driver, dome, kStartTour, block.data(), block.length);
        } else if (roll < 640) {
            control(driver, dome, kStopTour, nullptr, 0);
        } else if (roll < 700) {
            control(driver, dome, unhandled_code(rng), nullptr, 0);
        } else if (roll < 820) {
            send_bad_block(driver, dome, rng);
        } else {
            read_only_calls(driver, rng);
        }
        if (pick(rng, 4) != 0) std::this_thread::sleep_for(std::chrono::microseconds(pick(rng, 3000)));
    }
}

PtzDriverInterface* create(Dome& dome, Rng& rng) {
    PtzDriverInterface* driver = nullptr;
    FactroyCXDrv(&driver, static_cast<uint32_t>(dome.id), static_cast<uint32_t>(dome.id >> 32), &checking_send,
                 static_cast<uint32_t>(rng()));
    if (driver == nullptr) return nullptr;
    ++counters.objects;
    return driver;
}

uint16_t speed_word_of(PtzDriverInterface* driver) {
    return __atomic_load_n(static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), __ATOMIC_RELAXED);
}

void release(PtzDriverInterface* driver, Entry& entry, const Dome& dome) {
    const auto start = Clock::now();
    driver->Release();
    const auto took = Clock::now() - start;
    entry.released.store(true);
    if (entry.sendsUnderWay.load() != 0) faults.add("a send was still under way after Release returned");
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    int64_t longest = counters.longestReleaseUs.load();
    while (us > longest && !counters.longestReleaseUs.compare_exchange_weak(longest, us)) {
    }
    if (took > kReleaseBound)
        faults.add("Release of dome " + std::to_string(dome.id) + " took " + std::to_string(us / 1000) + " ms");
}

// One dome's life, over and over: made, addressed, driven by several threads, released.
void dome_lifecycle(Dome& dome, Clock::time_point end, uint64_t seed) {
    Rng rng(seed);
    while (Clock::now() < end) {
        PtzDriverInterface* driver = create(dome, rng);
        if (driver == nullptr) {
            faults.add("FactroyCXDrv made no object");
            return;
        }
        {
            std::lock_guard<std::mutex> one(dome.speedMutex);
            const uint16_t stored = speed_word_of(driver);
            if (stored != dome.lastStored.value_or(kDefaultSpeedWord))
                faults.add("dome " + std::to_string(dome.id) + " came back with speed word " + std::to_string(stored) +
                           ", last stored " + std::to_string(dome.lastStored.value_or(kDefaultSpeedWord)));
        }
        const std::shared_ptr<Entry> entry = registry.add(driver, &dome);
        dome.port.store(pick(rng, 0x20000));
        dome.address.store(pick(rng, 0x200));
        dome.previousPort.store(dome.port.load());
        dome.previousAddress.store(dome.address.load());
        driver->SetAddress(dome.port.load(), dome.address.load(), 0);

        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreadsPerDome; ++t)
            threads.emplace_back(host_thread, driver, std::ref(dome), std::cref(stop), rng());
        const auto life = std::chrono::milliseconds(300 + pick(rng, 2700));
        std::this_thread::sleep_until(std::min(end, Clock::now() + life));
        stop.store(true);
        for (auto& thread : threads) thread.join();

        release(driver, *entry, dome);
    }
}

// The settings file holds each dome's line once, with the last speed the host set.
void check_settings_file(const TempWorkdir& workdir, const std::vector<std::unique_ptr<Dome>>& domes) {
    const std::string text = workdir.read_settings();
    auto occurrences = [&text](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(occurrences("[Vesk]"), 1u) << text;
    for (const auto& dome : domes) {
        if (!dome->lastStored) continue;
        const std::string line = "\n" + std::to_string(dome->id) + "=" + std::to_string(*dome->lastStored);
        EXPECT_EQ(occurrences(line + "\n") + occurrences(line + "\r\n"), 1u)
            << "dome " << dome->id << " should hold " << *dome->lastStored << " once";
    }
}

TEST(Stress, ManyDomesUnderLoadFaultsAndBadInput) {
    TempWorkdir workdir;
    const uint64_t seconds = env_number("VESK_STRESS_SECONDS", 20);
    const uint64_t seed = env_number("VESK_STRESS_SEED", static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
    std::cout << "stress: " << kDomes << " domes x " << kThreadsPerDome << " host threads, " << seconds
              << " s, seed " << seed << std::endl;

    std::vector<std::unique_ptr<Dome>> domes;
    for (int i = 0; i < kDomes; ++i) {
        auto dome = std::make_unique<Dome>();
        // The smallest and largest keys, and ids whose high half matters.
        const auto n = static_cast<uint64_t>(i);
        dome->id = i == 0 ? 0 : i == 1 ? UINT64_MAX : (uint64_t{0x9E3779B9} << 32) * n + 1000u * n;
        domes.push_back(std::move(dome));
    }

    Rng seeds(seed);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> lives;
    for (auto& dome : domes) lives.emplace_back(dome_lifecycle, std::ref(*dome), end, seeds());
    for (auto& life : lives) life.join();

    // Only a test that shows nothing happens waits a fixed time: longer than a repeat period.
    std::this_thread::sleep_for(500ms);

    std::cout << "stress: " << counters.objects << " objects, " << counters.calls << " PtzControl calls ("
              << counters.refused << " refused, " << counters.toursStarted << " tours started, "
              << counters.speedChanges << " speed changes), " << counters.addressChanges << " address changes\n"
              << "stress: " << counters.frames << " frames checked (" << counters.frames12 << " of 12 bytes, "
              << counters.frames11 << " of 11, " << counters.frames5 << " of 5; " << counters.repeatFrames
              << " repeats), " << counters.slowSends << " slow sends, longest Release "
              << counters.longestReleaseUs / 1000 << " ms" << std::endl;

    EXPECT_EQ(faults.count(), 0u) << faults.summary();
    EXPECT_EQ(counters.strays.load(), 0u) << "calls for released objects";
    EXPECT_EQ(counters.overlaps.load(), 0u) << "two sends of one object at once";
    EXPECT_GT(counters.frames12.load(), 0u);
    EXPECT_GT(counters.frames11.load(), 0u);
    EXPECT_GT(counters.frames5.load(), 0u);

    check_settings_file(workdir, domes);
    // And a new object of each dome reads that speed back.
    Rng rng(seed);
    for (auto& dome : domes) {
        PtzDriverInterface* driver = create(*dome, rng);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(speed_word_of(driver), dome->lastStored.value_or(kDefaultSpeedWord)) << "dome " << dome->id;
        driver->Release();
    }
}

}  // namespace
}  // namespace vesk::test
