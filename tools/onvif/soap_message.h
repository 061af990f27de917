// SOAP 1.2 messages as the ONVIF front writes them: an envelope around a hand-written body,
// and faults with ONVIF's ter: subcodes.
#ifndef VESK_TOOLS_ONVIF_SOAP_MESSAGE_H
#define VESK_TOOLS_ONVIF_SOAP_MESSAGE_H

#include <string>
#include <vector>

namespace vesk::tool::onvif {

// The prefixes every envelope declares: s, tt, tds, trt, tptz, ter, wsa, wsdd, dn.
std::string soap_envelope(const std::string& body, const std::string& header = {});

struct Fault {
    bool sender = true;  // s:Sender (the request is wrong) or s:Receiver (the device cannot)
    std::vector<std::string> subcodes;  // local names in ter:, outermost first
    std::string reason;

    int http_status() const { return sender ? 400 : 500; }
};

Fault sender_fault(std::vector<std::string> subcodes, std::string reason);
Fault receiver_fault(std::vector<std::string> subcodes, std::string reason);

std::string fault_envelope(const Fault& fault);

}  // namespace vesk::tool::onvif

#endif
