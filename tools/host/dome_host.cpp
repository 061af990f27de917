/*
 * Connects the library's driver objects to one serial line. add_dome creates a driver per dome,
 * control passes commands to it, and the library's calls to the static send find the dome and the
 * line through a process-wide registry and hand the frame to the line. The line's write callback
 * then notes each frame in the shared records and tells the sink. The records sit behind their own
 * mutex and the registry behind a shared mutex. The destructor stops moving domes, releases every
 * driver and removes the line from the registry.
 */
#include "tools/host/dome_host.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "tools/wire/command_script.h"
#include "tools/line/console.h"
#include "tools/wire/frame_decoder.h"

namespace vesk::tool {
namespace {

constexpr double kRepeatsPerSecond = 5;  // the library's keep-alive: every 200 ms

// SendFn carries no user data: the driver pointer finds the dome, the port finds the line.
struct Registry {
    // Taken shared by send, which every driver calls, and exclusively when a host adds or drops a
    // dome or its line.
    std::shared_mutex mutex;
    std::unordered_map<PtzDriverInterface*, void*> domes;
    std::map<uint32_t, SerialLine*> lines;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

std::string mode_name(uint32_t mode) {
    if (mode == kDirectMode) return "direct";
    if (mode == kRepeatMode) return "repeat";
    return "mode " + std::to_string(mode);
}

std::string send_remark(uint32_t mode, const std::vector<uint8_t>& bytes, uint32_t lastMode,
                        const std::vector<uint8_t>& lastBytes) {
    // Only keep-alive frames get a remark. Example: after a repeat frame of 12 bytes, a new
    // 12-byte repeat frame whose first 6 bytes match is the same move at a new speed; any other
    // change starts a move.
    if (mode != kRepeatMode) return {};
    constexpr std::size_t kMotionFrame = 6;
    if (bytes != lastBytes) {
        const bool sameMotion = lastMode == kRepeatMode && bytes.size() > kMotionFrame &&
                                lastBytes.size() == bytes.size() &&
                                std::equal(bytes.begin(), bytes.begin() + kMotionFrame,
                                           lastBytes.begin());
        return sameMotion ? "first frame at the new speed"
                          : "first frame of the move (a move has no direct frame)";
    }
    // Identical bytes right after a direct frame are the keep-alive taking over; identical bytes
    // after a repeat are ordinary and get no remark.
    if (lastMode == kDirectMode) return "the same again at once (sent direct, then repeated)";
    return {};
}

std::string frames_meaning(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const StreamItem& item : split_frames(bytes)) {
        if (!text.empty()) text += " | ";
        text += describe(item);
    }
    return text;
}

std::string speed_change_hint(uint16_t address, uint32_t activeCode, uint16_t speedWord) {
    // Only codes from kZoomIn to kIrisClose get a hint. The low byte of speedWord is printed
    // first: 0x4E32 gives "50% / 78%".
    if (activeCode < kZoomIn || activeCode > kIrisClose) return {};
    return "dome " + std::to_string(address) + ": " + word_for_code(activeCode) +
           " keeps its speed; " + std::to_string(speedWord & 0xFFu) + "% / " +
           std::to_string(speedWord >> 8) + "% applies from the next move";
}

DomeHost::DomeHost(const DriverLibrary& library, SerialLine& line, uint32_t lineNumber,
                   FrameSink& sink)
    : library_(library), line_(line), lineNumber_(lineNumber & 0xFFFFu), sink_(sink) {
    // Frames are shown as they go onto the wire, in that order. The sink outlives the host.
    line_.on_written([&sink, records = records_](const ScheduledFrame& frame) {
        SentFrames sent;
        sent.timeMs = elapsed_ms();
        sent.address = frame.dome;
        sent.mode = frame.mode;
        sent.bytes = frame.bytes;
        {
            std::lock_guard lock(records->mutex);
            for (DomeRecord& record : records->domes) {
                if (record.target.address != frame.dome) continue;
                // The dome's previous frame points out what a first-time reader could misread.
                const SentFrames none;
                // With no previous frame the empty bytes never match, so a first repeat frame is
                // remarked as the start of a move.
                const SentFrames& last = record.lastFrame ? *record.lastFrame : none;
                sent.remark = send_remark(sent.mode, sent.bytes, last.mode, last.bytes);
                note_frames(record, sent);
            }
        }
        // Called after the records' lock is released, so the sink does not run while that lock is
        // held.
        sink.sent(sent);
    });
    std::unique_lock lock(registry().mutex);
    registry().lines[lineNumber_] = &line_;
}

DomeHost::~DomeHost() {
    stop_moving();
    release_all();
    std::unique_lock lock(registry().mutex);
    registry().lines.erase(lineNumber_);
}

void DomeHost::add_dome(const DomeTarget& target) {
    auto dome = std::make_unique<Dome>();
    dome->target = target;
    dome->host = this;
    // Registered before SetAddress: nothing is sent before the first PtzControl, but the
    // send function must know every object that can call it.
    dome->driver = library_.create(target.deviceId, &DomeHost::send);
    // On failure the unique_ptr frees the Dome, and nothing has been registered or recorded yet.
    if (dome->driver == nullptr) {
        throw LibraryError("the library made no driver object for dome " +
                           std::to_string(target.address));
    }
    {
        std::unique_lock lock(registry().mutex);
        registry().domes[dome->driver] = dome.get();
    }
    dome->driver->SetAddress(lineNumber_, target.address, 0);
    domes_.push_back(std::move(dome));
    // The record is appended last, keeping records_->domes at the same index as domes_.
    std::lock_guard lock(records_->mutex);
    DomeRecord record;
    record.target = target;
    records_->domes.push_back(record);
}

int32_t DomeHost::control(std::size_t index, uint32_t code, const std::vector<uint8_t>& param) {
    // The tour stop's own status is not checked; only the stop's status is returned.
    if (code == kStop && (record(index).touring || tour_running(index))) {
        send_control(index, kStopTour, {});
    }
    return send_control(index, code, param);
}

int32_t DomeHost::send_control(std::size_t index, uint32_t code, const std::vector<uint8_t>& param) {
    const int32_t status =
        domes_[index]->driver->PtzControl(code, param.empty() ? nullptr : param.data(),
                                          static_cast<uint32_t>(param.size()));
    // A command the library did not handle leaves the record as it was.
    if (status != kHandled) return status;
    uint32_t activity = kStop;
    {
        std::lock_guard lock(records_->mutex);
        note_command(records_->domes[index], code, param);
        activity = records_->domes[index].activity;
    }
    // The speed word is read after the records' lock is released, since GetParam may wait for the
    // dome's command to finish.
    if (code == kSetSpeed) {
        const std::string hint =
            speed_change_hint(domes_[index]->target.address, activity, speed_word(index));
        if (!hint.empty()) sink_.note(hint);
    }
    return status;
}

DomeRecord DomeHost::record(std::size_t index) const {
    std::lock_guard lock(records_->mutex);
    return records_->domes[index];
}

uint16_t DomeHost::speed_word(std::size_t index) const {
    auto* word = static_cast<uint16_t*>(domes_[index]->driver->GetParam(kSpeedWordParam, 0));
    // The driver's tour worker may change the word at any time: read it as the atomic it is.
    return word == nullptr ? 0 : std::atomic_ref<uint16_t>(*word).load();
}

bool DomeHost::tour_running(std::size_t index) const {
    void* const* thread = static_cast<void* const*>(domes_[index]->driver->GetParam(kTourThreadParam, 0));
    // The parameter points at the tour worker's thread handle; a null handle means no tour runs.
    return thread != nullptr && *thread != nullptr;
}

std::size_t DomeHost::stop_moving() {
    std::size_t stopped = 0;
    for (std::size_t i = 0; i < domes_.size(); ++i) {
        if (domes_[i]->driver == nullptr) continue;
        const DomeRecord now = record(i);
        if (now.moving) {
            control(i, kStop, {});  // ends the tour too
            ++stopped;
        } else if (now.touring || tour_running(i)) {
            control(i, kStopTour, {});
        }
    }
    return stopped;
}

void DomeHost::release_all() {
    for (auto& dome : domes_) {
        if (dome->driver == nullptr) continue;
        if (holds_.beforeRelease) holds_.beforeRelease(dome->target.address);
        // The registry entry is erased only after Release returns, so sends the driver makes while
        // releasing still find their dome.
        dome->driver->Release();
        std::unique_lock lock(registry().mutex);
        registry().domes.erase(dome->driver);
        dome->driver = nullptr;
    }
    domes_.clear();
    std::lock_guard lock(records_->mutex);
    records_->domes.clear();
}

double DomeHost::moving_load() const {
    double load = 0;
    for (std::size_t i = 0; i < domes_.size(); ++i) {
        // Example: two moving domes whose last sends were 12 bytes take 2 × 12 × 5 = 120 bytes per
        // second.
        if (record(i).moving) load += domes_[i]->lastLength * kRepeatsPerSecond;
    }
    return load;
}

int32_t VESK_CALL DomeHost::send(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes,
                                 uint32_t count, uint32_t mode) {
    std::shared_lock lock(registry().mutex);
    auto found = registry().domes.find(driver);
    // A driver not in the registry, not yet added or already released, gets 0 bytes sent.
    if (found == registry().domes.end()) return 0;
    if (const Dome& held = *static_cast<Dome*>(found->second); held.host->holds_.beforeSend) {
        // Held without the registry, which every line's hosts share.
        const auto hold = held.host->holds_.beforeSend;
        const uint16_t address = held.target.address;
        lock.unlock();
        hold(address, mode);
        lock.lock();
        // Looked up again after relocking, since release_all may have erased the dome meanwhile.
        found = registry().domes.find(driver);
        if (found == registry().domes.end()) return 0;
    }
    Dome& dome = *static_cast<Dome*>(found->second);
    // Read by moving_load to estimate the keep-alive's bytes per second.
    dome.lastLength = count;

    // Lines are looked up by the port the driver passes, which add_dome set to lineNumber_ through
    // SetAddress.
    const auto line = registry().lines.find(port);
    if (line == registry().lines.end()) {
        dome.host->sink_.note("dome " + std::to_string(dome.target.address) +
                              ": frames for line " + std::to_string(port) +
                              ", which is not open; dropped");
        return 0;
    }
    // Only hands the frame over: the library holds the dome's lock during this call.
    line->second->submit(dome.target.address, mode, std::span<const uint8_t>(bytes, count));
    return static_cast<int32_t>(count);
}

}  // namespace vesk::tool
