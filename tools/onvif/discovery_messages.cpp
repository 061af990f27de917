/*
 * Parses an incoming datagram into a Probe this device should answer, and builds the outgoing
 * ProbeMatches, Hello and Bye envelopes around a shared WS-Addressing header and device
 * description. matching_probe checks the envelope shape, the MessageID, and the Probe's Types and
 * Scopes against the device's own scopes; probe_matches then echoes that MessageID as RelatesTo.
 * The caller supplies each message's number and ID, so the caller keeps the AppSequence in order.
 */
#include "tools/onvif/discovery_messages.h"

#include <sstream>

#include "tools/onvif/crypto.h"
#include "tools/onvif/soap_message.h"
#include "tools/onvif/soap_names.h"
#include "tools/onvif/xml_tree.h"

namespace vesk::tool::onvif {
namespace {

constexpr const char* kDiscoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr const char* kAnonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr const char* kTypes = "dn:NetworkVideoTransmitter tds:Device";
// The upper bound passed to the XML parser, so an oversized datagram is rejected before it is
// turned into a tree.
constexpr std::size_t kMostProbeBytes = 8192;

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// A QName's local part: the probe's prefixes are its own, so only the local name is compared.
std::string local_part(const std::string& qname) {
    const std::size_t colon = qname.rfind(':');
    // For dn:NetworkVideoTransmitter this gives NetworkVideoTransmitter; a name with no colon is
    // returned whole.
    return colon == std::string::npos ? qname : qname.substr(colon + 1);
}

bool types_match(const XmlElement& probe) {
    const XmlElement* types = probe.child(ns::kDiscovery, "Types");
    // A Probe without Types asks for any device; an empty Types element yields no words and also
    // matches.
    if (types == nullptr) return true;
    for (const std::string& type : words(types->text)) {
        const std::string local = local_part(type);
        if (local != "NetworkVideoTransmitter" && local != "Device") return false;
    }
    return true;
}

// Every scope asked for must be ours or a prefix of ours at a segment boundary (RFC 3986 rule).
bool scopes_match(const XmlElement& probe, const std::vector<std::string>& ours) {
    const XmlElement* scopes = probe.child(ns::kDiscovery, "Scopes");
    if (scopes == nullptr) return true;
    for (const std::string& wanted : words(scopes->text)) {
        bool found = false;
        for (const std::string& scope : ours) {
            found = found || scope == wanted ||
                    (scope.starts_with(wanted) &&
                     (wanted.ends_with("/") || scope[wanted.size()] == '/'));
        }
        if (!found) return false;
    }
    return true;
}

std::string header(const std::string& action, const std::string& messageId, const std::string& to,
                   const std::string& relatesTo, const DiscoveredDevice& device,
                   uint64_t messageNumber) {
    std::string out = "<wsa:MessageID>" + xml_escape(messageId) + "</wsa:MessageID>";
    // Only ProbeMatches relates to an earlier message; Hello and Bye pass an empty ID, which
    // leaves the element out.
    if (!relatesTo.empty()) out += "<wsa:RelatesTo>" + xml_escape(relatesTo) + "</wsa:RelatesTo>";
    out += "<wsa:To>" + to + "</wsa:To><wsa:Action>" + std::string(ns::kDiscovery) + "/" + action +
           "</wsa:Action><wsdd:AppSequence InstanceId=\"" + std::to_string(device.instanceId) +
           "\" MessageNumber=\"" + std::to_string(messageNumber) + "\"/>";
    return out;
}

std::string description(const DiscoveredDevice& device, bool withAddresses) {
    std::string scopes;
    for (const std::string& scope : device.scopes) {
        if (!scopes.empty()) scopes += ' ';
        scopes += xml_escape(scope);
    }
    std::string out = "<wsa:EndpointReference><wsa:Address>" + xml_escape(device.address) +
                      "</wsa:Address></wsa:EndpointReference><wsdd:Types>" + kTypes +
                      "</wsdd:Types><wsdd:Scopes>" + scopes + "</wsdd:Scopes>";
    // Bye passes false, so it leaves out the service URLs.
    if (withAddresses) out += "<wsdd:XAddrs>" + xml_escape(device.xaddrs) + "</wsdd:XAddrs>";
    return out + "<wsdd:MetadataVersion>1</wsdd:MetadataVersion>";
}

}  // namespace

std::optional<ProbeRequest> matching_probe(const std::string& message,
                                           const std::vector<std::string>& scopes) {
    XmlLimits limits;
    limits.mostBytes = kMostProbeBytes;
    const XmlResult parsed = parse_xml(message, limits);
    if (!parsed.root || !parsed.root->is(ns::kSoap12, "Envelope")) return std::nullopt;
    const XmlElement* head = parsed.root->child(ns::kSoap12, "Header");
    const XmlElement* body = parsed.root->child(ns::kSoap12, "Body");
    const XmlElement* probe = body ? body->child(ns::kDiscovery, "Probe") : nullptr;
    const XmlElement* id = head ? head->child(ns::kAddressing, "MessageID") : nullptr;
    // The MessageID must be present, non-blank and at most 256 characters, since it is copied back
    // into the reply's RelatesTo.
    if (probe == nullptr || id == nullptr || id->trimmed_text().empty() ||
        id->trimmed_text().size() > 256 || !types_match(*probe) || !scopes_match(*probe, scopes)) {
        return std::nullopt;
    }
    return ProbeRequest{id->trimmed_text()};
}

std::string probe_matches(const DiscoveredDevice& device, const ProbeRequest& probe,
                          uint64_t messageNumber, const std::string& messageId) {
    return soap_envelope(
        "<wsdd:ProbeMatches><wsdd:ProbeMatch>" + description(device, true) +
            "</wsdd:ProbeMatch></wsdd:ProbeMatches>",
        header("ProbeMatches", messageId, kAnonymous, probe.messageId, device, messageNumber));
}

std::string hello(const DiscoveredDevice& device, uint64_t messageNumber,
                  const std::string& messageId) {
    return soap_envelope("<wsdd:Hello>" + description(device, true) + "</wsdd:Hello>",
                         header("Hello", messageId, kDiscoveryTo, "", device, messageNumber));
}

std::string bye(const DiscoveredDevice& device, uint64_t messageNumber,
                const std::string& messageId) {
    return soap_envelope("<wsdd:Bye>" + description(device, false) + "</wsdd:Bye>",
                         header("Bye", messageId, kDiscoveryTo, "", device, messageNumber));
}

std::string random_urn_uuid() {
    // random_hex(16) yields 32 hex digits, which are split 8-4-4-4-12 below; the first digit of
    // the third group is forced to 4 for the version.
    std::string hex = random_hex(16);
    hex[12] = '4';
    // Sets the variant digit to one of 8, 9, a or b, picked from the random digit already there.
    hex[16] = "89ab"[static_cast<unsigned char>(hex[16]) % 4];
    return "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
           "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace vesk::tool::onvif
