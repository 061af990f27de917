// How many requests one client (one remote address) may make: a token bucket per address.
// Connections per address and in all are bounded by the HTTP server from accept on.
#ifndef VESK_TOOLS_SERVE_CLIENT_GATE_H
#define VESK_TOOLS_SERVE_CLIENT_GATE_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "tools/clock/clock.h"
#include "tools/serve/serve_config.h"

namespace vesk::tool::serve {

enum class Admission { Admitted, TooManyRequests };

class ClientGate {
public:
    // clock: the one the buckets fill by.
    explicit ClientGate(const ClientLimits& limits, const Clock& clock = machine_clock());

    Admission admit(const std::string& client);

    static constexpr std::size_t kMostRemembered = 4096;

private:
    struct Bucket {
        double tokens = 0;
        Clock::TimePoint refilled;
    };

    ClientLimits limits_;
    const Clock& clock_;
    std::mutex mutex_;
    std::map<std::string, Bucket> clients_;
};

}  // namespace vesk::tool::serve

#endif
