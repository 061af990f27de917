// The serial ports of this machine, as libserialport finds them.
#ifndef VESK_TOOLS_LINE_SERIAL_PORTS_H
#define VESK_TOOLS_LINE_SERIAL_PORTS_H

#include <string>
#include <vector>

namespace vesk::tool {

struct SerialPortInfo {
    std::string name;     // "/dev/ttyUSB0"
    std::string details;  // "USB: FT232R USB UART (0403:6001, maker FTDI, serial A10K3X7D)"
};

// Every serial port found, in the order libserialport lists them. Throws LineError when they
// cannot be listed.
std::vector<SerialPortInfo> list_serial_ports();

}  // namespace vesk::tool

#endif
