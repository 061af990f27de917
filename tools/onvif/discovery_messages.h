// WS-Discovery messages (the 2005/04 draft that ONVIF uses): which Probe this device answers,
// and its ProbeMatches, Hello and Bye. Pure: text in, text out.
#ifndef VESK_TOOLS_ONVIF_DISCOVERY_MESSAGES_H
#define VESK_TOOLS_ONVIF_DISCOVERY_MESSAGES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::tool::onvif {

struct DiscoveredDevice {
    std::string address;  // "urn:uuid:...", the same across restarts
    std::vector<std::string> scopes;
    std::string xaddrs;   // device service URLs, separated by spaces
    uint32_t instanceId = 1;  // changes at each start
};

struct ProbeRequest {
    std::string messageId;
};

// The Probe this device should answer (its Types and Scopes match, or are absent); null for a
// message that is not such a Probe.
std::optional<ProbeRequest> matching_probe(const std::string& message,
                                           const std::vector<std::string>& scopes);

// One ProbeMatch in its own message.
std::string probe_matches(const DiscoveredDevice& device, const ProbeRequest& probe,
                          uint64_t messageNumber, const std::string& messageId);
std::string hello(const DiscoveredDevice& device, uint64_t messageNumber,
                  const std::string& messageId);
std::string bye(const DiscoveredDevice& device, uint64_t messageNumber,
                const std::string& messageId);

// "urn:uuid:" and a random version-4 UUID.
std::string random_urn_uuid();

}  // namespace vesk::tool::onvif

#endif
