// The receiving loop of a simulated dome: reads the line, splits frames, keeps the models and
// prints what it sees.
#ifndef VESK_TOOLS_SIM_DOME_SIMULATOR_H
#define VESK_TOOLS_SIM_DOME_SIMULATOR_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/line/capture_file.h"
#include "tools/line/serial_line.h"

namespace vesk::tool {

struct DomeSimulatorOptions {
    std::string prefix;       // put before every line printed
    uint64_t closeAfter = 0;  // return after this many frames, to drop the line; 0: never
    std::function<bool()> keepGoing = [] { return true; };
    std::atomic<double>* lastReceiveMs = nullptr;  // set at every byte received
    // Take bytes no faster than a wire of this rate delivers them; 0: as they come.
    double bytesPerSecond = 0;
    CaptureFile* capture = nullptr;  // every byte received, with its time
};

// Returns the exit code: 0 when told to end, 1 when the line was lost.
int run_dome_simulator(SerialLine& line, const DomeSimulatorOptions& options);

}  // namespace vesk::tool

#endif
