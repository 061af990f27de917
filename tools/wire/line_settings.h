// A serial line's settings: what the library's ComParam gives and what the user sets instead.
#ifndef VESK_TOOLS_WIRE_LINE_SETTINGS_H
#define VESK_TOOLS_WIRE_LINE_SETTINGS_H

#include <optional>

namespace vesk::tool {

// Line settings as the library's ComParam gives them.
struct LineSettings {
    int baudRate = 4800;
    int dataBits = 8;
    char parity = 'N';  // N, E, O, M or S
    int stopBits = 1;
};

// What the user set on the command line instead of the library's defaults.
struct LineOverrides {
    std::optional<int> baudRate;
    std::optional<int> dataBits;
    std::optional<char> parity;
    std::optional<int> stopBits;

    LineSettings applied_to(LineSettings settings) const {
        settings.baudRate = baudRate.value_or(settings.baudRate);
        settings.dataBits = dataBits.value_or(settings.dataBits);
        settings.parity = parity.value_or(settings.parity);
        settings.stopBits = stopBits.value_or(settings.stopBits);
        return settings;
    }
};

}  // namespace vesk::tool

#endif
