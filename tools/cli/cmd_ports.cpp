#include <cstdio>
#include <string>

#include "tools/cli/commands.h"
#include "tools/line/console.h"
#include "tools/line/serial_ports.h"

namespace vesk::tool {

int cmd_ports() {
    std::vector<SerialPortInfo> ports;
    try {
        ports = list_serial_ports();
    } catch (const LineError& e) {
        report_error(e.what());
        return kExitFailure;
    }
    for (const SerialPortInfo& port : ports) {
        char line[64];
        std::snprintf(line, sizeof line, "%-16s  ", port.name.c_str());
        print_line(line + port.details);
    }
    if (ports.empty()) print_line("no serial ports found");
    return 0;
}

}  // namespace vesk::tool
