// WS-Discovery on UDP: answers Probes (multicast on 239.255.255.250, and directed unicast
// probes) with one ProbeMatch each, says Hello when it starts and Bye when it stops. Replies
// are capped at a rate in all and per sender, so the responder cannot be used to flood a forged
// sender and one noisy sender cannot silence it for the others.
#ifndef VESK_TOOLS_ONVIF_DISCOVERY_RESPONDER_H
#define VESK_TOOLS_ONVIF_DISCOVERY_RESPONDER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/clock/clock.h"
#include "tools/onvif/discovery_messages.h"

namespace vesk::tool::onvif {

struct DiscoverySetup {
    std::string bindHost;     // the bridge's listen address; "0.0.0.0" joins the group
    uint16_t port = 3702;     // 0 picks a free one (tests)
    uint16_t httpPort = 0;    // for the XAddrs
    std::string address;      // urn:uuid
    std::vector<std::string> scopes;
    int mostRepliesPerSecond = 20;
    int mostRepliesPerSenderPerSecond = 4;
    // The clock the reply caps' second is read from: the bridge's.
    const Clock* clock = &machine_clock();
};

class DiscoveryResponder {
public:
    explicit DiscoveryResponder(DiscoverySetup setup);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Binds, sends Hello and starts answering; returns the UDP port, or -1 with errno set.
    int start();
    // Sends Bye and stops; also done by the destructor.
    void stop();
    // After start: where probes are heard, in words ("multicast on eth0, wlan0", or why not).
    const std::string& reach() const { return reach_; }

private:
    void join_group_everywhere();
    void serve();
    void answer(const ProbeRequest& probe, const void* from, unsigned fromLength,
                const std::string& localAddress);
    void announce(const std::string& message);
    DiscoveredDevice device_for(const std::string& host) const;

    DiscoverySetup setup_;
    int socket_ = -1;
    bool multicast_ = false;
    std::string reach_;
    uint64_t messageNumber_ = 0;
    uint32_t instanceId_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};

}  // namespace vesk::tool::onvif

#endif
