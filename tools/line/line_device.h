// The byte pipe under a serial line: a real serial port (libserialport) or a pseudo-terminal.
#ifndef VESK_TOOLS_LINE_LINE_DEVICE_H
#define VESK_TOOLS_LINE_LINE_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/wire/line_settings.h"

namespace vesk::tool {

// Opening a line failed; the message names the device and says why.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LineDevice {
public:
    virtual ~LineDevice() = default;
    // Writes all bytes within timeoutMs. Returns false (with the reason) when the line failed.
    virtual bool write_all(const uint8_t* bytes, std::size_t count, unsigned timeoutMs,
                           std::string& error) = 0;
    // Bytes read within timeoutMs (0 when nothing came), or -1 with the reason when the line
    // is gone.
    virtual long read_some(uint8_t* buffer, std::size_t size, unsigned timeoutMs,
                           std::string& error) = 0;
    // Waits until the bytes written have left.
    virtual void drain() = 0;
    // Bytes written but not yet sent, where the device counts them (a serial port's output
    // queue); -1 where it does not (a pseudo-terminal).
    virtual long output_queued() { return -1; }
};

// Opens a device exclusively with the given settings: a serial port through libserialport, a
// pseudo-terminal's slave through the small termios path. Throws LineError.
std::unique_ptr<LineDevice> open_port(const std::string& path, const LineSettings& settings);

// A new pseudo-terminal: the master end for this process, the slave's path for another.
struct PseudoTerminal {
    std::unique_ptr<LineDevice> master;
    std::string slavePath;
};
PseudoTerminal create_pseudo_terminal(const LineSettings& settings);

}  // namespace vesk::tool

#endif
