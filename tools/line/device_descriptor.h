// Internal to the line devices: I/O on a plain descriptor, exclusive use, and the pseudo-terminal.
#ifndef VESK_TOOLS_LINE_DEVICE_DESCRIPTOR_H
#define VESK_TOOLS_LINE_DEVICE_DESCRIPTOR_H

#include <string>

#include "tools/line/line_device.h"

namespace vesk::tool {

// Takes the device for this process alone (libserialport 0.1.1 opens ports shared): TIOCEXCL
// stops further opens by other users, and an flock keeps out a second vesk even when it runs as
// root (which TIOCEXCL lets through).
// Throws LineError naming path when another program holds it.
void lock_exclusive(int fd, const std::string& path);

// Gives up the exclusive use taken by lock_exclusive and closes.
void release_and_close(int fd);

// Reads with poll: 0 on time-out, -1 when the line hung up or failed.
long poll_read(int fd, uint8_t* buffer, std::size_t size, unsigned timeoutMs, std::string& error);
bool poll_write_all(int fd, const uint8_t* bytes, std::size_t count, unsigned timeoutMs,
                    std::string& error);

// Pseudo-terminals are opened here, not through libserialport (see open_port).
std::unique_ptr<LineDevice> open_pty_slave(int fd, const std::string& path,
                                       const LineSettings& settings);

}  // namespace vesk::tool

#endif
