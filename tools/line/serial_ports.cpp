/*
 * Lists the machine's serial ports through libserialport, pairing each port's name with a one-line
 * description chosen by its transport: USB ports add vendor and product ids and, when known, maker
 * and serial number; Bluetooth ports give their address; others give their description.
 */
#include "tools/line/serial_ports.h"

#include <cstdio>
#include <string>

#include <libserialport.h>

#include "tools/line/line_device.h"

namespace vesk::tool {
namespace {

// libserialport can return null for details a port lacks; those become empty strings so they can
// be joined and tested.
std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// "USB: FT232R USB UART (0403:6001, maker FTDI, serial A10K3X7D)" or "native", "Bluetooth".
std::string port_details(const sp_port* port) {
    switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: {
        std::string text = "USB: " + text_or_empty(sp_get_port_description(port));
        int vid = 0;
        int pid = 0;
        if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
            char ids[16];
            // Each id is masked to 16 bits and printed as four hex digits: a vendor id of 0x403
            // prints as 0403.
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
    // Native ports, and any transport the switch does not name, end here.
    return "native: " + text_or_empty(sp_get_port_description(port));
}

}  // namespace

std::vector<SerialPortInfo> list_serial_ports() {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        char* message = sp_last_error_message();
        const std::string why = message != nullptr ? message : "unknown error";
        sp_free_error_message(message);
        throw LineError("cannot list the serial ports: " + why);
    }
    std::vector<SerialPortInfo> found;
    // The list ends with a null entry.
    for (std::size_t i = 0; ports[i] != nullptr; ++i) {
        found.push_back({sp_get_port_name(ports[i]), port_details(ports[i])});
    }
    // Names and details are copied into std::string before the list, which holds the ports, is
    // freed.
    sp_free_port_list(ports);
    return found;
}

}  // namespace vesk::tool
