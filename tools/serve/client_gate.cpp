/*
 * Rations requests per client with a token bucket in a map under one mutex; each admit refills the
 * bucket for the time since its last call, capped at burst, then spends one token or refuses.
 */
#include "tools/serve/client_gate.h"

#include <algorithm>

namespace vesk::tool::serve {

ClientGate::ClientGate(const ClientLimits& limits, const Clock& clock) : limits_(limits), clock_(clock) {}

Admission ClientGate::admit(const std::string& client) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    if (clients_.size() >= kMostRemembered) {
        // Forget clients whose bucket is full again: they are as new.
        const std::chrono::duration<double> refill(limits_.burst / limits_.requestsPerSecond);
        std::erase_if(clients_, [&](const auto& entry) { return now - entry.second.refilled > refill; });
        // Still full after pruning: the first key in map order is forgotten to make room.
        if (clients_.size() >= kMostRemembered) clients_.erase(clients_.begin());
    }
    auto [found, added] = clients_.try_emplace(client);
    Bucket& bucket = found->second;
    if (added) {
        bucket.tokens = limits_.burst;
        bucket.refilled = now;
    }
    const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
    // With burst 10, rate 2 per second and 3 tokens left, a call 1.5 s later finds 6 tokens, well
    // under the cap.
    bucket.tokens = std::min(limits_.burst, bucket.tokens + seconds * limits_.requestsPerSecond);
    bucket.refilled = now;
    if (bucket.tokens < 1) return Admission::TooManyRequests;
    bucket.tokens -= 1;
    return Admission::Admitted;
}

}  // namespace vesk::tool::serve
