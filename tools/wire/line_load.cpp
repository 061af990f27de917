/*
 * Works out a serial line's byte rate from its settings, and what domes kept moving take of it, as
 * text for the user.
 */
#include "tools/wire/line_load.h"

#include <cstdio>

namespace vesk::tool {

std::string settings_text(const LineSettings& settings) {
    return std::to_string(settings.baudRate) + " bit/s " + std::to_string(settings.dataBits) +
           settings.parity + std::to_string(settings.stopBits);
}

double line_capacity(const LineSettings& settings) {
    const int parityBits = settings.parity == 'N' ? 0 : 1;
    // One start bit plus the data, parity and stop bits: 8N1 makes 10 bits, so 4800 bit/s carries
    // 480 bytes/s. Any parity other than 'N' counts as one bit.
    const int bitsPerByte = 1 + settings.dataBits + parityBits + settings.stopBits;
    return static_cast<double>(settings.baudRate) / bitsPerByte;
}

// Five sends a second, so 12 bytes give 60 bytes/s.
double keep_alive_load(uint32_t frameBytes) { return frameBytes * 1000.0 / 200.0; }

std::string load_report(std::size_t domes, const LineSettings& settings) {
    const double capacity = line_capacity(settings);
    const double perDome = keep_alive_load(12);
    const double all = perDome * static_cast<double>(domes);
    char text[512];
    std::snprintf(text, sizeof text,
                  "line load: %d bit/s %d%c%d carries %.0f bytes/s; a moving dome takes %.0f "
                  "bytes/s (12 bytes every 200 ms); %zu moving at once: %.0f bytes/s (%.0f%%)",
                  settings.baudRate, settings.dataBits, settings.parity, settings.stopBits,
                  capacity, perDome, domes, all, 100.0 * all / capacity);
    std::string report = text;
    if (all > capacity) {
        std::snprintf(text, sizeof text,
                      "\nwarning: %zu domes moving at once need more than the line carries; "
                      "at most %d can keep moving without their frames falling behind",
                      domes, static_cast<int>(capacity / perDome));
        report += text;
    }
    return report;
}

}  // namespace vesk::tool
