/*
 * Answers the ONVIF device, media and PTZ operations. find looks an operation up by namespace and
 * local name in a fixed table and returns the Operations member for it. That member builds its
 * SOAP body as strings and passes it to answer, or passes a fault to refuse. All XML goes through
 * element and text_element: text_element escapes its text, while element inserts its inner XML as
 * given. Device answers come from setup_'s identity and settings, and the media capabilities also
 * count the domes in domes_.
 */
#include <chrono>

#include "tools/onvif/device_scopes.h"
#include "tools/onvif/onvif_operations.h"
#include "tools/onvif/soap_names.h"

namespace vesk::tool::onvif {
namespace {

// One row of the dispatch table: the operation's XML namespace, its local name and the member that
// answers it.
struct Entry {
    std::string_view space;
    std::string_view name;
    Operations::Handler handler;
};

// GetServiceCapabilities appears once per service, so it is the namespace, not the name alone,
// that picks the handler.
const Entry kOperations[] = {
    {ns::kDevice, "GetSystemDateAndTime", &Operations::get_system_date_and_time},
    {ns::kDevice, "GetServices", &Operations::get_services},
    {ns::kDevice, "GetServiceCapabilities", &Operations::get_device_service_capabilities},
    {ns::kDevice, "GetCapabilities", &Operations::get_capabilities},
    {ns::kDevice, "GetDeviceInformation", &Operations::get_device_information},
    {ns::kDevice, "GetNetworkInterfaces", &Operations::get_network_interfaces},
    {ns::kDevice, "GetScopes", &Operations::get_scopes},
    {ns::kDevice, "GetHostname", &Operations::get_hostname},
    {ns::kMedia, "GetServiceCapabilities", &Operations::get_media_service_capabilities},
    {ns::kMedia, "GetProfiles", &Operations::get_profiles},
    {ns::kMedia, "GetProfile", &Operations::get_profile},
    {ns::kMedia, "GetVideoSources", &Operations::get_video_sources},
    {ns::kMedia, "GetStreamUri", &Operations::get_stream_uri},
    {ns::kMedia, "GetSnapshotUri", &Operations::get_snapshot_uri},
    {ns::kPtz, "GetServiceCapabilities", &Operations::get_ptz_service_capabilities},
    {ns::kPtz, "GetNodes", &Operations::get_nodes},
    {ns::kPtz, "GetNode", &Operations::get_node},
    {ns::kPtz, "GetConfigurations", &Operations::get_configurations},
    {ns::kPtz, "GetConfiguration", &Operations::get_configuration},
    {ns::kPtz, "GetConfigurationOptions", &Operations::get_configuration_options},
    {ns::kPtz, "ContinuousMove", &Operations::continuous_move},
    {ns::kPtz, "Stop", &Operations::stop},
    {ns::kPtz, "GetStatus", &Operations::get_status},
    {ns::kPtz, "GetPresets", &Operations::get_presets},
    {ns::kPtz, "SetPreset", &Operations::set_preset},
    {ns::kPtz, "GotoPreset", &Operations::goto_preset},
    {ns::kPtz, "RemovePreset", &Operations::remove_preset},
    {ns::kPtz, "GotoHomePosition", &Operations::goto_home_position},
    {ns::kPtz, "SetHomePosition", &Operations::set_home_position},
    {ns::kPtz, "SendAuxiliaryCommand", &Operations::send_auxiliary_command},
};

// Wraps version 2.60 in an element with the given prefix, as each service in GetServices needs.
std::string version_xml(std::string_view prefix) {
    const std::string p(prefix);
    return "<" + p + ":Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></" + p + ":Version>";
}

}  // namespace

std::string text_element(std::string_view name, std::string_view text) {
    return element(name, xml_escape(text));
}

// inner is copied unescaped, so it must already be XML. The reserve is exact: twice the name, the
// inner text, and five characters for '<', '>', '</' and the last '>'.
std::string element(std::string_view name, std::string_view inner) {
    std::string out;
    out.reserve(name.size() * 2 + inner.size() + 5);
    out += '<';
    out += name;
    out += '>';
    out += inner;
    out += "</";
    out += name;
    out += '>';
    return out;
}

// A missing child gives an empty string, which the callers here treat the same as an absent value.
std::string child_text(const XmlElement& parent, std::string_view local) {
    const XmlElement* found = parent.child_named(local);
    return found == nullptr ? std::string() : found->trimmed_text();
}

// Tokens are the dome key behind a fixed prefix, so a dome keyed east gets profile_east,
// source_east and ptz_east.
std::string profile_token(const std::string& key) { return "profile_" + key; }
std::string source_token(const std::string& key) { return "source_" + key; }
std::string ptz_configuration_token(const std::string& key) { return "ptz_" + key; }

// A linear scan over the table. nullptr means the namespace has no operation of that name.
Operations::Handler Operations::find(std::string_view space, std::string_view name) {
    for (const Entry& entry : kOperations) {
        if (entry.space == space && entry.name == name) return entry.handler;
    }
    return nullptr;
}

Reply Operations::get_system_date_and_time(const Call&) {
    // Seconds are floored first so the time has no fraction. The whole days give the calendar date
    // and the remainder the time of day. For example, one day, 3 hours and 5 seconds past the
    // epoch gives Year 1970, Month 1, Day 2, Hour 3, Minute 0, Second 5, with no zero padding.
    const auto now = std::chrono::floor<std::chrono::seconds>(now_());
    const auto days = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss time{now - days};
    const std::string utc =
        element("tt:Time", element("tt:Hour", std::to_string(time.hours().count())) +
                               element("tt:Minute", std::to_string(time.minutes().count())) +
                               element("tt:Second", std::to_string(time.seconds().count()))) +
        element("tt:Date",
                element("tt:Year", std::to_string(static_cast<int>(date.year()))) +
                    element("tt:Month", std::to_string(static_cast<unsigned>(date.month()))) +
                    element("tt:Day", std::to_string(static_cast<unsigned>(date.day()))));
    // The time is always reported as UTC, with NTP as its source and no daylight saving.
    return answer(element(
        "tds:GetSystemDateAndTimeResponse",
        element("tds:SystemDateAndTime",
                "<tt:DateTimeType>NTP</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
                "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>" +
                    element("tt:UTCDateTime", utc))));
}

// Any namespace other than device or media gets the PTZ capabilities.
std::string Operations::services_capabilities(std::string_view space) const {
    if (space == ns::kDevice) {
        return "<tds:Capabilities><tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" "
               "IPVersion6=\"false\" DynDNS=\"false\"/><tds:Security UsernameToken=\"true\" "
               "HttpDigest=\"true\"/><tds:System DiscoveryResolve=\"false\" DiscoveryBye=\"true\" "
               "RemoteDiscovery=\"false\" SystemBackup=\"false\" SystemLogging=\"false\" "
               "FirmwareUpgrade=\"false\"/></tds:Capabilities>";
    }
    if (space == ns::kMedia) {
        // SnapshotUri is true once any snapshot URI is configured. The profile count is the number
        // of domes, one profile each.
        return "<trt:Capabilities SnapshotUri=\"" +
               std::string(setup_.settings.snapshotUris.empty() ? "false" : "true") +
               "\" Rotation=\"false\"><trt:ProfileCapabilities MaximumNumberOfProfiles=\"" +
               std::to_string(domes_.domes().size()) +
               "\"/><trt:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"true\" "
               "RTP_RTSP_TCP=\"true\"/></trt:Capabilities>";
    }
    return "<tptz:Capabilities EFlip=\"false\" Reverse=\"false\" "
           "GetCompatibleConfigurations=\"false\" MoveStatus=\"true\" StatusPosition=\"false\"/>";
}

Reply Operations::get_services(const Call& call) {
    // Only the exact trimmed text true adds the capabilities; a missing element leaves them out.
    const bool withCapabilities = child_text(call.operation, "IncludeCapability") == "true";
    struct Service {
        std::string_view space;
        const char* path;
    };
    std::string body;
    // Each XAddr is the call's base followed by a fixed path, so the addresses a client gets are
    // built from that base.
    for (const Service& service : {Service{ns::kDevice, "/onvif/device_service"},
                                   Service{ns::kMedia, "/onvif/media_service"},
                                   Service{ns::kPtz, "/onvif/ptz_service"}}) {
        std::string inner = text_element("tds:Namespace", service.space) +
                            text_element("tds:XAddr", call.base + service.path);
        if (withCapabilities) {
            inner += element("tds:Capabilities", services_capabilities(service.space));
        }
        inner += version_xml("tds");
        body += element("tds:Service", inner);
    }
    return answer(element("tds:GetServicesResponse", body));
}

// Gives the same device capabilities that GetServices embeds for the device service.
Reply Operations::get_device_service_capabilities(const Call&) {
    return answer(element("tds:GetServiceCapabilitiesResponse",
                          services_capabilities(ns::kDevice)));
}

Reply Operations::get_capabilities(const Call& call) {
    // A missing or empty Category means All. Any category other than Device, Media or PTZ gets a
    // receiver fault instead of an empty answer.
    std::string category = "All";
    if (const XmlElement* c = call.operation.child_named("Category")) category = c->trimmed_text();
    if (category.empty()) category = "All";
    const bool all = category == "All";
    if (!all && category != "Device" && category != "Media" && category != "PTZ") {
        return refuse(receiver_fault({"ActionNotSupported", "NoSuchService"},
                                     "the device has no " + category + " service"));
    }
    std::string body;
    if (all || category == "Device") {
        body += element(
            "tt:Device",
            text_element("tt:XAddr", call.base + "/onvif/device_service") +
                "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</"
                "tt:ZeroConfiguration><tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</"
                "tt:DynDNS></tt:Network><tt:System><tt:DiscoveryResolve>false</"
                "tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye><tt:RemoteDiscovery>"
                "false</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup><tt:"
                "SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</"
                "tt:FirmwareUpgrade><tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>60</"
                "tt:Minor></tt:SupportedVersions></tt:System><tt:Security><tt:TLS1.1>false</"
                "tt:TLS1.1><tt:TLS1.2>false</tt:TLS1.2><tt:OnboardKeyGeneration>false</"
                "tt:OnboardKeyGeneration><tt:AccessPolicyConfig>false</tt:AccessPolicyConfig><tt:"
                "X.509Token>false</tt:X.509Token><tt:SAMLToken>false</tt:SAMLToken><tt:"
                "KerberosToken>false</tt:KerberosToken><tt:RELToken>false</tt:RELToken></"
                "tt:Security>");
    }
    if (all || category == "Media") {
        body += element("tt:Media",
                        text_element("tt:XAddr", call.base + "/onvif/media_service") +
                            "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
                            "<tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
                            "</tt:StreamingCapabilities>");
    }
    if (all || category == "PTZ") {
        // The PTZ entry carries only its address.
        body += element("tt:PTZ", text_element("tt:XAddr", call.base + "/onvif/ptz_service"));
    }
    return answer(element("tds:GetCapabilitiesResponse", element("tds:Capabilities", body)));
}

// Manufacturer, model and hardware id are fixed; only the firmware and serial come from the
// identity.
Reply Operations::get_device_information(const Call&) {
    const DeviceIdentity& id = setup_.identity;
    return answer(element("tds:GetDeviceInformationResponse",
                          text_element("tds:Manufacturer", "Vesk") +
                              text_element("tds:Model", "vesk serve") +
                              text_element("tds:FirmwareVersion", id.firmware) +
                              text_element("tds:SerialNumber", id.serial) +
                              text_element("tds:HardwareId", "vesk-serve")));
}

Reply Operations::get_network_interfaces(const Call&) {
    const DeviceIdentity& id = setup_.identity;
    // Without an IPv4 address the interface reports IPv4 as disabled and leaves out the Manual
    // block. DHCP is reported off either way.
    std::string ipv4 = "<tt:IPv4><tt:Enabled>" + std::string(id.ipv4.empty() ? "false" : "true") +
                       "</tt:Enabled><tt:Config>";
    if (!id.ipv4.empty()) {
        ipv4 += element("tt:Manual", text_element("tt:Address", id.ipv4) +
                                         element("tt:PrefixLength", std::to_string(id.prefixLength)));
    }
    ipv4 += "<tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4>";
    // interfaceName goes into an attribute, so it is escaped by hand with xml_escape, since
    // element escapes nothing itself.
    return answer(element(
        "tds:GetNetworkInterfacesResponse",
        "<tds:NetworkInterfaces token=\"" + xml_escape(id.interfaceName) +
            "\"><tt:Enabled>true</tt:Enabled>" +
            element("tt:Info", text_element("tt:Name", id.interfaceName) +
                                   text_element("tt:HwAddress", id.hardwareAddress) +
                                   "<tt:MTU>1500</tt:MTU>") +
            ipv4 + "</tds:NetworkInterfaces>"));
}

Reply Operations::get_scopes(const Call&) {
    std::string body;
    // Each scope becomes its own Fixed Scopes element, in the order device_scopes returns them.
    for (const std::string& scope : device_scopes(setup_.settings)) {
        body += element("tds:Scopes",
                        "<tt:ScopeDef>Fixed</tt:ScopeDef>" + text_element("tt:ScopeItem", scope));
    }
    return answer(element("tds:GetScopesResponse", body));
}

Reply Operations::get_hostname(const Call&) {
    // The host name is the one stored in the identity, reported as not coming from DHCP.
    return answer(element("tds:GetHostnameResponse",
                          element("tds:HostnameInformation",
                                  "<tt:FromDHCP>false</tt:FromDHCP>" +
                                      text_element("tt:Name", setup_.identity.hostname))));
}

}  // namespace vesk::tool::onvif
