// The namespaces of the SOAP messages the ONVIF front reads and writes.
#ifndef VESK_TOOLS_ONVIF_SOAP_NAMES_H
#define VESK_TOOLS_ONVIF_SOAP_NAMES_H

#include <string_view>

namespace vesk::tool::onvif::ns {

// The SOAP 1.2 envelope namespace, bound to s in every envelope written.
inline constexpr std::string_view kSoap12 = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
// Device, media, PTZ, schema and error namespaces are bound to tds, trt, tptz, tt and ter; fault
// subcodes are written under ter.
inline constexpr std::string_view kDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kPtz = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr std::string_view kSchema = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kError = "http://www.onvif.org/ver10/error";
// In WS-Security, Security, UsernameToken, Username, Password and Nonce are looked up in kWsse,
// and Created first in kWsu.
inline constexpr std::string_view kWsse =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
// Bound to wsa and wsdd in every envelope, so headers and bodies can use those prefixes without
// declaring them.
inline constexpr std::string_view kAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
// Bound to dn in every envelope.
inline constexpr std::string_view kNetworkDevice = "http://www.onvif.org/ver10/network/wsdl";

}  // namespace vesk::tool::onvif::ns

#endif
