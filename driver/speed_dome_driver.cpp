#include "driver/speed_dome_driver.h"

#include <charconv>
#include <cstdlib>
#include <new>

#include "driver/process_settings_saver.h"
#include "platform/guarded_call.h"
#include "platform/module.h"
#include "platform/settings_file.h"

namespace vesk::driver {

using platform::LockGuard;
using platform::WaitResult;

SpeedDomeDriver::SpeedDomeDriver(uint64_t id, SendFn send)
    : deviceId(id), sendFn(send), settingsKey(settings_key()) {}

SpeedDomeDriver* SpeedDomeDriver::create(uint64_t deviceId, SendFn send) {
    auto* driver = new (std::nothrow) SpeedDomeDriver(deviceId, send);
    if (driver == nullptr) return nullptr;

    // A speed still waiting in the saver first: once it is not, the file has it.
    uint16_t waiting = 0;
    if (process_settings_saver().pending_speed(driver->settingsKey.text, waiting)) {
        driver->speedWord.store(waiting);
    } else {
        const uint32_t stored = platform::read_profile_uint(kSettingsSection, driver->settingsKey.text,
                                                            kDefaultSpeedWord, platform::speed_settings_file());
        driver->speedWord.store(static_cast<uint16_t>(stored & 0xFFFFu));
    }
    driver->hostSpeedWord.store(driver->speedWord.load());

    if (!driver->wakeEvent.create()) {
        delete driver;
        return nullptr;
    }
    SettingsSaver& saver = process_settings_saver();
    driver->savedSpeed = saver.attach(driver->settingsKey.text);
    if (driver->savedSpeed == nullptr) {
        delete driver;
        return nullptr;
    }
    if (!driver->repeatThread.start(&repeat_worker, driver)) {
        saver.detach(driver->savedSpeed);
        delete driver;
        return nullptr;
    }
    return driver;
}

SpeedDomeDriver::SettingsKey SpeedDomeDriver::settings_key() const {
    SettingsKey key{};
    *std::to_chars(key.text, key.text + sizeof key.text - 1, deviceId).ptr = '\0';
    return key;
}

void SpeedDomeDriver::Release() {
    stop_tour();

    waitTimeout.store(kExitWaitMs);
    repeatState.store(static_cast<uint32_t>(RepeatState::Exit));
    wakeEvent.set();
    if (repeatThread.started()) {
        if (!repeatThread.join_for(kStopWaitMs))
            (void)abandon_worker(repeatThread, &abandoned_repeat_worker_exit);
        repeatThread.close();
    }
    // A save still pending is written now or left to the saver, never dropped.
    process_settings_saver().detach(savedSpeed);
    savedSpeed = nullptr;
    drop_lifetime_ref();
}

bool SpeedDomeDriver::abandon_worker(platform::Thread& worker, platform::ThreadEntry onExit) {
    lifetimeRefs.fetch_add(1, std::memory_order_relaxed);
    if (worker.abandon(onExit, this)) return true;
    lifetimeRefs.fetch_sub(1);  // the caller's reference is still held
    return false;
}

void SpeedDomeDriver::drop_lifetime_ref() {
    if (lifetimeRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Destroy(1);  // the event and the locks go with the object
}

void SpeedDomeDriver::abandoned_repeat_worker_exit(void* self) {
    static_cast<SpeedDomeDriver*>(self)->drop_lifetime_ref();
}

void SpeedDomeDriver::ReservedA() {}

void* SpeedDomeDriver::GetModuleInstance() { return platform::module_handle(); }

int32_t SpeedDomeDriver::SetAddress(uint32_t port, uint32_t address, uint32_t /*reserved*/) {
    LockGuard hold(objectLock);
    linkWord = ((port & 0xFFFFu) << 16) | (address & 0xFFFFu);
    // A command may be repeating: the frames it repeats carry the new address from now on.
    readdress_frames(static_cast<uint8_t>(address & 0xFFu), frameLength, frame);
    return 0;
}

int32_t SpeedDomeDriver::ReservedB(uint32_t, uint32_t) { return 1; }
int32_t SpeedDomeDriver::ReservedC(uint32_t, uint32_t) { return 1; }
int32_t SpeedDomeDriver::ReservedD(uint32_t, uint32_t) { return 0; }

void* SpeedDomeDriver::GetParam(uint32_t type, uint32_t /*reserved*/) {
    switch (type) {
    case kSpeedWordParam:
        return &speedWord;
    case kTourThreadParam:
        return &tourThread;
    default:
        return nullptr;
    }
}

void* SpeedDomeDriver::Destroy(uint32_t flags) {
    void* const self = this;
    if (extraBlock != nullptr) {
        std::free(extraBlock);
        extraBlock = nullptr;
    }
    if ((flags & 1u) != 0) delete this;
    // The table's contract hands the address back; it is never dereferenced.
    return self;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

int32_t SpeedDomeDriver::PtzControl(uint32_t code, const void* param, uint32_t paramLength) {
    return control(code, param, paramLength, false);
}

int32_t SpeedDomeDriver::control(uint32_t code, const void* param, uint32_t paramLength,
                                 bool tourVisit) {
    const auto* bytes = static_cast<const uint8_t*>(param);
    // A missing or short block would be read past its end: refuse it before anything changes.
    const uint32_t needed = parameter_bytes_read(code);
    const bool blockTooShort = needed != 0 && (bytes == nullptr || paramLength < needed);
    if (code == kStartTour || code == kStopTour) return tour_control(code, bytes, paramLength, blockTooShort);

    const int32_t result = control_locked(code, bytes, blockTooShort, tourVisit);
    // Outside the object lock, so that the dome's repeats and stops never wait for the file.
    if (code == kSetSpeed && result == kHandled) process_settings_saver().save(*savedSpeed, hostSpeedWord);
    return result;
}

int32_t SpeedDomeDriver::tour_control(uint32_t code, const uint8_t* bytes, uint32_t paramLength,
                                      bool blockTooShort) {
    // Like every code, the tour codes first wait out a send under way; they do not keep the
    // lock, as they wait for the tour worker, which needs it.
    { LockGuard waitForSend(objectLock); }
    if (code == kStopTour) {
        stop_tour();
        return kHandled;
    }
    if (blockTooShort || (bytes[0] != 0 && paramLength < tour_block_bytes(bytes[0]))) return kUnhandled;
    return start_tour(bytes);
}

int32_t SpeedDomeDriver::control_locked(uint32_t code, const uint8_t* bytes, bool blockTooShort,
                                        bool tourVisit) {
    LockGuard hold(objectLock);
    if (blockTooShort) return kUnhandled;
    // A visit that stop_tour gave up on sends nothing once it gets the lock; a visit merely
    // overtaken by the stop signal completes, as its speeds are already set.
    if (tourVisit && tourWorkerAbandoned.load()) return kHandled;
    if (code == kSetSpeed) {
        change_speed(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
        return kHandled;
    }
    return issue(code, parameter_bytes_read(code) != 0 ? bytes[0] : 0);
}

void SpeedDomeDriver::change_speed(uint16_t word) {
    speedWord.store(word);
    // The host's speed goes to the file: a tour visit may set speedWord again at any moment.
    hostSpeedWord.store(word);
    if (lastCommand >= static_cast<int32_t>(kUp) && lastCommand <= static_cast<int32_t>(kDownRight))
        (void)issue(static_cast<uint32_t>(lastCommand), 0);  // the move goes on at the new speed
}

int32_t SpeedDomeDriver::issue(uint32_t code, uint8_t parameter) {
    const auto addressByte = static_cast<uint8_t>(linkWord & 0xFFu);
    return deliver(code, encode_command(code, addressByte, speedWord.load(), parameter, frame));
}

int32_t SpeedDomeDriver::deliver(uint32_t code, EncodedCommand encoded) {
    switch (encoded.delivery) {
    case Delivery::None:
        return kUnhandled;
    case Delivery::Armed:
        frameLength = encoded.length;
        arm_repeat();
        lastCommand = static_cast<int32_t>(code);
        break;
    case Delivery::Direct:
        frameLength = encoded.length;
        send_frame(kDirectMode);
        break;
    case Delivery::Both:
        frameLength = encoded.length;
        send_frame(kDirectMode);
        arm_repeat();
        lastCommand = static_cast<int32_t>(code);
        break;
    case Delivery::Stop:
        if (enter_repeat_state(RepeatState::Idle)) {
            waitTimeout.store(kIdleWaitMs);
            wakeEvent.reset();
        }
        frameLength = encoded.length;
        lastCommand = kStop;
        send_frame(kDirectMode);
        break;
    }
    return kHandled;
}

void SpeedDomeDriver::arm_repeat() {
    if (!enter_repeat_state(RepeatState::Repeating)) return;
    waitTimeout.store(kRepeatWaitMs);
    wakeEvent.set();
}

// Release sets Exit without the lock. A tour visit that Release gave up on (its send outstayed
// the bound) still finishes afterwards and must not wake the repeat worker again: it would
// send for a released object, and never end.
bool SpeedDomeDriver::enter_repeat_state(RepeatState next) {
    uint32_t current = repeatState.load();
    do {
        if (current == static_cast<uint32_t>(RepeatState::Exit)) return false;
    } while (!repeatState.compare_exchange_weak(current, static_cast<uint32_t>(next)));
    return true;
}

void SpeedDomeDriver::send_frame(uint32_t mode) {
    SendCall call{this, mode};
    // A send that throws counts as a failed send: the exception stops at the host's own frames
    // and the locks held here are let go as usual.
    (void)platform::run_guarded(&call_send_fn, &call);
}

void SpeedDomeDriver::call_send_fn(void* context) {
    const auto& call = *static_cast<SendCall*>(context);
    SpeedDomeDriver& self = *call.driver;
    (void)self.sendFn(&self, self.linkWord >> 16, self.frame, self.frameLength, call.mode);
}

void SpeedDomeDriver::repeat_worker(void* self) {
    auto* driver = static_cast<SpeedDomeDriver*>(self);
    const auto state = [driver] { return static_cast<RepeatState>(driver->repeatState.load()); };
    if (state() == RepeatState::Exit) return;
    for (;;) {
        const uint32_t timeout = driver->waitTimeout.load();
        if (driver->wakeEvent.wait_for(timeout) == WaitResult::Failed)
            platform::sleep_ms(timeout);  // never spin on a broken event
        {
            LockGuard hold(driver->objectLock);
            if (state() == RepeatState::Repeating) {
                driver->wakeEvent.reset();
                driver->send_frame(kRepeatMode);
            }
        }
        if (state() == RepeatState::Exit) return;
    }
}

}  // namespace vesk::driver
