#include "driver/process_settings_saver.h"

#include <atomic>
#include <new>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/library_worker.h"
#include "platform/process_end.h"

namespace vesk::driver {

// Not destroyed either: see process_settings_saver. Outside the anonymous namespace so that the
// Windows symbols name its functions.
class PlatformSaverSystem final : public SaverSystem {
public:
    platform::WriteResult write(platform::ProfileValues& values, uint32_t lockWaitMs) override {
        return platform::write_profile_values(kSettingsSection, values, platform::speed_settings_file(), lockWaitMs);
    }
    bool start_worker(platform::ThreadEntry entry, void* arg) override { return worker_.start(entry, arg); }
    void finish_worker(uint32_t ms) override { worker_.finish(ms); }
    void leave_worker() override { worker_.leave(); }
    uint64_t now_ms() override { return platform::monotonic_ms(); }
    void report(const char* line) override { platform::debug_output(line); }
    bool process_is_ending() override { return platform::process_is_ending(); }
    void clear_leftovers() override { platform::remove_leftover_temporary(platform::speed_settings_file()); }

private:
    platform::LibraryWorker worker_;
};

namespace {

struct SaverStorage {
    alignas(PlatformSaverSystem) unsigned char system[sizeof(PlatformSaverSystem)];
    alignas(SettingsSaver) unsigned char saver[sizeof(SettingsSaver)];
};
SaverStorage storage;
std::atomic<SettingsSaver*> instance{nullptr};
// 0: not made; 1: being made; 2: made. Spelled out rather than a function-local static, whose
// guard would bring the C++ runtime's once-machinery into the Windows DLL.
std::atomic<int> state{0};

}  // namespace

// Named outside the anonymous namespace, as the Windows symbols name every function whose
// address is taken.
void write_saves_at_process_end() { instance.load()->write_at_process_end(); }

SettingsSaver& process_settings_saver() {
    if (instance.load(std::memory_order_acquire) != nullptr) {
        return *instance.load(std::memory_order_acquire);
    }
    int expected = 0;
    if (state.compare_exchange_strong(expected, 1)) {
        auto* system = new (storage.system) PlatformSaverSystem;
        auto* saver = new (storage.saver) SettingsSaver(*system);
        instance.store(saver, std::memory_order_release);
        state.store(2);
        platform::at_process_end(&write_saves_at_process_end);
        return *saver;
    }
    // Another thread makes it this moment: a few microseconds.
    while (instance.load(std::memory_order_acquire) == nullptr) platform::sleep_ms(1);
    return *instance.load(std::memory_order_acquire);
}

}  // namespace vesk::driver
