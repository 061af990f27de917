#include "timing/clock.h"
#include "timing/measurements.h"

#include "driver_interface.h"

namespace vesk::bench {
namespace {

int32_t VESK_CALL ignore_send(PtzDriverInterface*, uint32_t, uint8_t*, uint32_t, uint32_t) { return 0; }

}  // namespace

// Code 9 is sent at once and touches no event: the call stays in the library's own code (lock,
// encoder, send), where the compiler's choices, frame pointers among them, show.
bool measure_direct_send(std::size_t rounds, std::size_t calls, Json& out) {
    PtzDriverInterface* dome = nullptr;
    if (FactroyCXDrv(&dome, 9, 0, &ignore_send, 0) == nullptr) return false;
    dome->SetAddress(0, 1, 0);
    std::vector<double> perCallNs;
    for (std::size_t round = 0; round < rounds; ++round) {
        const int64_t start = now_ns();
        for (std::size_t i = 0; i < calls; ++i) dome->PtzControl(kOneShot, nullptr, 0);
        perCallNs.push_back(static_cast<double>(now_ns() - start) / static_cast<double>(calls));
    }
    dome->Release();
    out.begin("direct_send").field("ns_per_call", summarize(perCallNs)).field("calls", static_cast<double>(calls)).end();
    return true;
}

}  // namespace vesk::bench
