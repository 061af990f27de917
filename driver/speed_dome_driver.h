#ifndef VESK_DRIVER_SPEED_DOME_DRIVER_H
#define VESK_DRIVER_SPEED_DOME_DRIVER_H

#include <atomic>
#include <cstdint>

#include "boundary/driver_interface.h"
#include "driver/command_encoder.h"
#include "driver/settings_saver.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/thread.h"

namespace vesk::driver {

enum class RepeatState : uint32_t { Exit = 0, Repeating = 1, Idle = 2 };

inline constexpr uint32_t kExitWaitMs = 1;
inline constexpr uint32_t kRepeatWaitMs = 200;
inline constexpr uint32_t kIdleWaitMs = 5000;
inline constexpr uint32_t kStopWaitMs = 1000;
inline constexpr uint16_t kDefaultSpeedWord = 20046;  // both speeds 78 %

struct TourEntry {
    uint8_t preset;
    uint8_t firstSpeed;
    uint8_t secondSpeed;
    uint8_t dwellSeconds;
};
static_assert(sizeof(TourEntry) == 4);

// One dome. The data members keep the declaration order and widths that hosts built
// against the 32-bit library rely on when they read a field at its offset.
class SpeedDomeDriver final : public PtzDriverInterface {
public:
    // Null when the object, its event or its repeat worker cannot be made.
    static SpeedDomeDriver* create(uint64_t deviceId, SendFn send);

    void Release() override;
    void ReservedA() override;
    void* GetModuleInstance() override;
    int32_t SetAddress(uint32_t port, uint32_t address, uint32_t reserved) override;
    int32_t ReservedB(uint32_t a, uint32_t b) override;
    int32_t ReservedC(uint32_t a, uint32_t b) override;
    int32_t ReservedD(uint32_t a, uint32_t b) override;
    int32_t PtzControl(uint32_t code, const void* param, uint32_t paramLength) override;
    void* GetParam(uint32_t type, uint32_t reserved) override;
    void* Destroy(uint32_t flags) override;

private:
    SpeedDomeDriver(uint64_t deviceId, SendFn send);
    ~SpeedDomeDriver() = default;

    // The settings key: the device id in decimal, at most 20 digits and the NUL.
    struct SettingsKey {
        char text[21];
    };
    SettingsKey settings_key() const;

    // PtzControl; tourVisit marks the tour worker's own go-to-preset, which sends nothing once
    // stop_tour has given up on that worker.
    int32_t control(uint32_t code, const void* param, uint32_t paramLength, bool tourVisit);
    int32_t tour_control(uint32_t code, const uint8_t* bytes, uint32_t paramLength, bool blockTooShort);
    // Every code but the tour codes, under the object lock.
    int32_t control_locked(uint32_t code, const uint8_t* bytes, bool blockTooShort, bool tourVisit);
    // The following run with the object lock held.
    void change_speed(uint16_t word);
    // Builds the frames of a code and hands them on as the code requires.
    int32_t issue(uint32_t code, uint8_t parameter);
    int32_t deliver(uint32_t code, EncodedCommand encoded);
    void send_frame(uint32_t mode);
    struct SendCall {
        SpeedDomeDriver* driver;
        uint32_t mode;
    };
    static void call_send_fn(void* context);
    void arm_repeat();
    // False, changing nothing, once Release has set Exit.
    bool enter_repeat_state(RepeatState next);

    static void repeat_worker(void* self);
    static void tour_worker(void* self);
    int32_t start_tour(const uint8_t* block);
    void stop_tour();
    // The stop event and the tour lock, made for each tour worker; freed once it has ended.
    void free_tour_worker_resources();

    // Lifetime: the host's reference plus one per worker that had to be abandoned while it
    // still ran library code on this object. The last one out finishes the teardown.
    void drop_lifetime_ref();
    // Gives up on a worker that outstayed its bound. True when it still runs: onExit then
    // holds one lifetime reference and finishes, on that thread, what its owner could not.
    bool abandon_worker(platform::Thread& worker, platform::ThreadEntry onExit);
    static void abandoned_repeat_worker_exit(void* self);
    static void abandoned_tour_worker_exit(void* self);

public:
    // Header values that the library never reads, and extraBlock, which only Destroy reads (to
    // free it); hosts may read them all.
    uint32_t headerWord0 = 0;
    uint64_t deviceId;
    uint16_t headerWord1 = 1;
    uint16_t headerWord2 = 0;
    uint32_t headerWord3 = 0;
    uint32_t headerWord4 = 1;
    void* extraBlock = nullptr;
    uint32_t linkWord = 0;
    int32_t lastCommand = kStop;
    uint8_t frame[kFrameBufferSize] = {kStartByte, 0x00};
    uint32_t frameLength = 0;
    platform::Thread repeatThread;
    platform::Event wakeEvent;
    std::atomic<uint32_t> waitTimeout{kIdleWaitMs};
    std::atomic<uint32_t> repeatState{static_cast<uint32_t>(RepeatState::Idle)};
    platform::RecursiveLock objectLock;
    std::atomic<uint16_t> speedWord{kDefaultSpeedWord};
    TourEntry* tourList = nullptr;
    int32_t tourCount = 0;
    platform::Thread tourThread;
    platform::Event tourStopEvent;
    platform::RecursiveLock* tourLock = nullptr;
    SendFn sendFn;

    // Past the fields above, so that their offsets stay put.
    // Keeps start_tour and stop_tour of one object from overlapping; the tour worker never
    // takes it.
    platform::RecursiveLock tourControlLock;
    std::atomic<uint32_t> lifetimeRefs{1};
    // Set while a tour worker that outstayed stop_tour still runs; its event and lock are
    // freed when it ends, and no new tour starts before that.
    std::atomic<bool> tourWorkerAbandoned{false};
    // The speed the host set last (tour visits change speedWord, never this), which the
    // settings file stores under the dome's key.
    std::atomic<uint16_t> hostSpeedWord{kDefaultSpeedWord};
    SettingsKey settingsKey;
    // The dome's place in the process's settings saver.
    SavedSpeed* savedSpeed = nullptr;
};

}  // namespace vesk::driver

#endif
