/*
 * Builds SOAP 1.2 reply text by string concatenation. soap_envelope wraps a body and an optional
 * header in an Envelope whose root declares every prefix, and fault_envelope turns a Fault into a
 * Fault body inside that envelope. Body and header go in as given; only a fault's subcodes and
 * reason are escaped here.
 */
#include "tools/onvif/soap_message.h"

#include "tools/onvif/soap_names.h"
#include "tools/onvif/xml_tree.h"

namespace vesk::tool::onvif {

std::string soap_envelope(const std::string& body, const std::string& header) {
    std::string out;
    // The extra 1024 bytes leave room for the prolog and namespace declarations.
    out.reserve(body.size() + 1024);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s:Envelope xmlns:s=\"";
    out += ns::kSoap12;
    out += "\" xmlns:tt=\"";
    out += ns::kSchema;
    out += "\" xmlns:tds=\"";
    out += ns::kDevice;
    out += "\" xmlns:trt=\"";
    out += ns::kMedia;
    out += "\" xmlns:tptz=\"";
    out += ns::kPtz;
    out += "\" xmlns:ter=\"";
    out += ns::kError;
    out += "\" xmlns:wsa=\"";
    out += ns::kAddressing;
    out += "\" xmlns:wsdd=\"";
    out += ns::kDiscovery;
    out += "\" xmlns:dn=\"";
    out += ns::kNetworkDevice;
    out += "\">";
    // An empty header leaves out s:Header altogether.
    if (!header.empty()) out += "<s:Header>" + header + "</s:Header>";
    out += "<s:Body>" + body + "</s:Body></s:Envelope>\n";
    return out;
}

// sender true yields s:Sender and HTTP 400; receiver_fault yields s:Receiver and 500.
Fault sender_fault(std::vector<std::string> subcodes, std::string reason) {
    return Fault{true, std::move(subcodes), std::move(reason)};
}

Fault receiver_fault(std::vector<std::string> subcodes, std::string reason) {
    return Fault{false, std::move(subcodes), std::move(reason)};
}

std::string fault_envelope(const Fault& fault) {
    std::string code = "<s:Value>";
    code += fault.sender ? "s:Sender" : "s:Receiver";
    code += "</s:Value>";
    std::string closing;
    // Each subcode nests inside the one before, and closing collects their end tags. Example:
    // {"InvalidArgVal", "NoProfile"} gives ter:InvalidArgVal holding a Subcode ter:NoProfile,
    // followed by two </s:Subcode>.
    for (const std::string& subcode : fault.subcodes) {
        code += "<s:Subcode><s:Value>ter:" + xml_escape(subcode) + "</s:Value>";
        closing += "</s:Subcode>";
    }
    return soap_envelope("<s:Fault><s:Code>" + code + closing +
                         "</s:Code><s:Reason><s:Text xml:lang=\"en\">" + xml_escape(fault.reason) +
                         "</s:Text></s:Reason></s:Fault>");
}

}  // namespace vesk::tool::onvif
