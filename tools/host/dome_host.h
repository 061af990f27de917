// The host side of the library: one driver object per dome, all on one serial line, and the
// send function through which their frames reach that line.
#ifndef VESK_TOOLS_HOST_DOME_HOST_H
#define VESK_TOOLS_HOST_DOME_HOST_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "boundary/driver_interface.h"
#include "tools/host/dome_record.h"
#include "tools/host/driver_library.h"
#include "tools/wire/dome_target.h"
#include "tools/line/serial_line.h"

namespace vesk::tool {

// Where the host reports the frames as they go onto the line (on the line's writer thread:
// keep it quick) and its notes (on library threads).
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void sent(const SentFrames& frames) = 0;
    virtual void note(const std::string& text) = 0;
};

// "direct" (mode 100, sent by PtzControl) or "repeat" (mode 0, the keep-alive worker).
std::string mode_name(uint32_t mode);
// The remark for a send, given the dome's previous one (empty bytes: none yet).
std::string send_remark(uint32_t mode, const std::vector<uint8_t>& bytes, uint32_t lastMode,
                        const std::vector<uint8_t>& lastBytes);
// "move up | speed C6 C6 (78%, 78%)"
std::string frames_meaning(const std::vector<uint8_t>& bytes);
// What to tell the user after a speed change on a dome whose last command was activeCode: the
// library rebuilds only a direction move's frames, so a lens move under way keeps its speed.
// Empty when the new speed applies at once or nothing moves.
std::string speed_change_hint(uint16_t address, uint32_t activeCode, uint16_t speedWord);

// For tests: where a host may be made to wait as a driver or a device can. Each runs on the
// thread that got there, with nothing of the host's locked.
struct HostHolds {
    // In the send function, before the frame goes to the line (the library holds the dome's
    // lock, as while a device takes nothing or a tour's worker is stuck in its send).
    std::function<void(uint16_t address, uint32_t mode)> beforeSend;
    // Before each driver object is released (a Release may take seconds by its contract).
    std::function<void(uint16_t address)> beforeRelease;
};

class DomeHost {
public:
    DomeHost(const DriverLibrary& library, SerialLine& line, uint32_t lineNumber, FrameSink& sink);
    // Any thread but the network thread: blocks while it stops what still moves and releases
    // every driver object (a Release may take seconds by its contract).
    ~DomeHost();
    DomeHost(const DomeHost&) = delete;
    DomeHost& operator=(const DomeHost&) = delete;

    // The starting thread, before the first dome is added.
    void hold_with(HostHolds holds) { holds_ = std::move(holds); }
    // The starting thread, before any command; blocks while the library makes the object.
    // Creates the dome's driver object and gives it its line and address. Throws LibraryError.
    void add_dome(const DomeTarget& target);
    // Any thread; never block.
    std::size_t dome_count() const { return domes_.size(); }
    const DomeTarget& target(std::size_t dome) const { return domes_[dome]->target; }

    // A worker thread, never the network thread: blocks, a stop on a touring dome up to the
    // library's bound for its tour worker (about a second). PtzControl on one dome, noted in
    // its record. A stop ends a running tour first, so that stop means the same in every front.
    int32_t control(std::size_t index, uint32_t code, const std::vector<uint8_t>& param);
    // Any thread; blocks only for the records' lock, held briefly. A copy of the dome's record.
    DomeRecord record(std::size_t index) const;
    // A worker thread: GetParam waits while a command of that dome is under way. The live
    // speed word and whether a tour runs.
    uint16_t speed_word(std::size_t index) const;
    bool tour_running(std::size_t index) const;

    // A worker thread; blocks as control does. Stops every dome that moves or tours (through
    // the library); returns how many.
    std::size_t stop_moving();
    // A worker thread; blocks, seconds perhaps. Releases every driver object; the host is
    // empty afterwards.
    void release_all();

    // Any thread; blocks only for the records' lock. Bytes per second the keep-alive takes.
    double moving_load() const;

private:
    struct Dome {
        DomeTarget target;
        DomeHost* host = nullptr;
        PtzDriverInterface* driver = nullptr;
        std::atomic<uint32_t> lastLength{12};
    };
    // The records, shared with the line's writer, which notes the frames as they leave and
    // may do so after the host is gone.
    struct Records {
        std::mutex mutex;
        std::vector<DomeRecord> domes;  // in the order of domes_
    };

    static int32_t VESK_CALL send(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes,
                                  uint32_t count, uint32_t mode);
    int32_t send_control(std::size_t index, uint32_t code, const std::vector<uint8_t>& param);

    const DriverLibrary& library_;
    SerialLine& line_;
    uint32_t lineNumber_;
    FrameSink& sink_;
    HostHolds holds_;
    std::vector<std::unique_ptr<Dome>> domes_;
    std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

}  // namespace vesk::tool

#endif
