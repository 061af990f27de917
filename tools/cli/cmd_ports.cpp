/*
 * Lists the serial ports that libserialport finds, one line each: the port name padded to 16
 * columns, then details that depend on the transport. The port list belongs to this code from
 * sp_list_ports until sp_free_port_list. A failed listing is reported with the library's last
 * error message and returns kExitFailure, while an empty list only prints a note and returns 0.
 */
#include <cstdio>
#include <string>

#include <libserialport.h>

#include "tools/cli/commands.h"
#include "tools/line/console.h"

namespace vesk::tool {
namespace {

// Turns a null string from libserialport into an empty one, since building a std::string from a
// null pointer is undefined.
std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// "USB: FT232R USB UART (0403:6001, maker FTDI, serial A10K3X7D)" or "native", "Bluetooth".
std::string port_details(const sp_port* port) {
    switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: {
        std::string text = "USB: " + text_or_empty(sp_get_port_description(port));
        int vid = 0;
        int pid = 0;
        // The id group appears only when both ids can be read; maker and serial go inside it, each
        // only when non-empty.
        if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
            char ids[16];
            // Masking keeps each id to four hex digits, so "xxxx:xxxx" fits the 16-byte buffer.
            std::snprintf(ids, sizeof ids, "%04x:%04x", vid & 0xFFFF, pid & 0xFFFF);
            text += std::string(" (") + ids;
            const std::string maker = text_or_empty(sp_get_port_usb_manufacturer(port));
            if (!maker.empty()) text += ", maker " + maker;
            const std::string serial = text_or_empty(sp_get_port_usb_serial(port));
            if (!serial.empty()) text += ", serial " + serial;
            text += ")";
        }
        return text;
    }
    case SP_TRANSPORT_BLUETOOTH:
        return "Bluetooth: " + text_or_empty(sp_get_port_bluetooth_address(port));
    case SP_TRANSPORT_NATIVE:
        break;
    }
    // Native ports, and any transport value the switch does not name, end here.
    return "native: " + text_or_empty(sp_get_port_description(port));
}

}  // namespace

int cmd_ports() {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        char* message = sp_last_error_message();
        report_error(std::string("cannot list the serial ports: ") +
                     (message != nullptr ? message : "unknown error"));
        sp_free_error_message(message);
        return kExitFailure;
    }
    std::size_t count = 0;
    for (; ports[count] != nullptr; ++count) {
        char line[64];
        // Short names are padded to 16 columns; snprintf cuts longer ones at the 64-byte buffer.
        std::snprintf(line, sizeof line, "%-16s  ", sp_get_port_name(ports[count]));
        print_line(line + port_details(ports[count]));
    }
    sp_free_port_list(ports);
    if (count == 0) print_line("no serial ports found");
    return 0;
}

}  // namespace vesk::tool
