// The host side of the library: one driver object per dome, all on one serial line, and the
// send function through which their frames reach that line.
#ifndef VESK_TOOLS_HOST_DOME_HOST_H
#define VESK_TOOLS_HOST_DOME_HOST_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "boundary/driver_interface.h"
#include "tools/host/driver_library.h"
#include "tools/line/serial_line.h"

namespace vesk::tool {

struct DomeTarget {
    uint16_t address = 1;
    uint64_t deviceId = 1;
};

struct SentFrames {
    double timeMs = 0;
    uint16_t address = 0;
    uint32_t mode = 0;
    std::vector<uint8_t> bytes;
    std::string remark;  // what a first-time reader could misread, e.g. a move's first frame
};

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

class DomeHost {
public:
    DomeHost(const DriverLibrary& library, SerialLine& line, uint32_t lineNumber, FrameSink& sink);
    // Stops what still moves and releases every driver object.
    ~DomeHost();
    DomeHost(const DomeHost&) = delete;
    DomeHost& operator=(const DomeHost&) = delete;

    // Creates the dome's driver object and gives it its line and address. Throws LibraryError.
    void add_dome(const DomeTarget& target);
    std::size_t dome_count() const { return domes_.size(); }
    const DomeTarget& target(std::size_t dome) const { return domes_[dome]->target; }

    // PtzControl on one dome, keeping track of which domes move.
    int32_t control(std::size_t index, uint32_t code, const std::vector<uint8_t>& param);
    // The live speed word and whether a tour runs, through GetParam.
    uint16_t speed_word(std::size_t index) const;
    bool tour_running(std::size_t index) const;
    bool moving(std::size_t dome) const { return domes_[dome]->moving; }

    // Stops every dome that moves or tours (through the library); returns how many.
    std::size_t stop_moving();
    // Releases every driver object; the host is empty afterwards.
    void release_all();

    // Bytes per second the moving domes' keep-alive takes on the line.
    double moving_load() const;

private:
    struct Dome {
        DomeTarget target;
        DomeHost* host = nullptr;
        PtzDriverInterface* driver = nullptr;
        std::atomic<bool> moving{false};
        std::atomic<bool> touring{false};
        std::atomic<uint32_t> lastLength{12};
    };

    static int32_t VESK_CALL send(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes,
                                  uint32_t count, uint32_t mode);

    const DriverLibrary& library_;
    SerialLine& line_;
    uint32_t lineNumber_;
    FrameSink& sink_;
    std::vector<std::unique_ptr<Dome>> domes_;
};

}  // namespace vesk::tool

#endif
