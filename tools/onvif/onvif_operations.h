// The operations of the ONVIF front, one member function each, split by service over
// device_operations.cpp, media_operations.cpp and ptz_operations.cpp.
#ifndef VESK_TOOLS_ONVIF_ONVIF_OPERATIONS_H
#define VESK_TOOLS_ONVIF_ONVIF_OPERATIONS_H

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/onvif/onvif_service.h"
#include "tools/onvif/soap_message.h"
#include "tools/onvif/xml_tree.h"

namespace vesk::tool::onvif {

struct Call {
    const XmlElement& operation;  // the first child of the Body
    std::string base;             // "http://HOST:PORT" from the request's Host
    std::string client;           // who asks, for the bridge's holder rules
};

struct Reply {
    std::string body;  // the response element
    std::optional<Fault> fault;
};

inline Reply answer(std::string body) { return Reply{std::move(body), std::nullopt}; }
inline Reply refuse(Fault fault) { return Reply{{}, std::move(fault)}; }

// <name>escaped text</name>
std::string text_element(std::string_view name, std::string_view text);
// <name>inner</name>, inner already XML
std::string element(std::string_view name, std::string_view inner);
// The text of a child by local name (any namespace), trimmed; empty when absent.
std::string child_text(const XmlElement& parent, std::string_view local);

// Tokens: a dome's key in each.
std::string profile_token(const std::string& key);
std::string source_token(const std::string& key);
std::string ptz_configuration_token(const std::string& key);
inline constexpr std::string_view kNodeToken = "ptz_node";

class Operations {
public:
    using Handler = Reply (Operations::*)(const Call&);

    Operations(const OnvifSetup& setup, DomeControl& domes, PresetNames& presets,
               OnvifService::Now now)
        : setup_(setup), domes_(domes), presets_(presets), now_(std::move(now)) {}

    // The operation of that qualified name; null when there is none.
    static Handler find(std::string_view space, std::string_view name);

    // Device service.
    Reply get_system_date_and_time(const Call& call);
    Reply get_services(const Call& call);
    Reply get_device_service_capabilities(const Call& call);
    Reply get_capabilities(const Call& call);
    Reply get_device_information(const Call& call);
    Reply get_network_interfaces(const Call& call);
    Reply get_scopes(const Call& call);
    Reply get_hostname(const Call& call);
    // Media service.
    Reply get_media_service_capabilities(const Call& call);
    Reply get_profiles(const Call& call);
    Reply get_profile(const Call& call);
    Reply get_video_sources(const Call& call);
    Reply get_stream_uri(const Call& call);
    Reply get_snapshot_uri(const Call& call);
    // PTZ service.
    Reply get_ptz_service_capabilities(const Call& call);
    Reply get_nodes(const Call& call);
    Reply get_node(const Call& call);
    Reply get_configurations(const Call& call);
    Reply get_configuration(const Call& call);
    Reply get_configuration_options(const Call& call);
    Reply continuous_move(const Call& call);
    Reply stop(const Call& call);
    Reply get_status(const Call& call);
    Reply get_presets(const Call& call);
    Reply set_preset(const Call& call);
    Reply goto_preset(const Call& call);
    Reply remove_preset(const Call& call);
    Reply goto_home_position(const Call& call);
    Reply set_home_position(const Call& call);
    Reply send_auxiliary_command(const Call& call);

private:
    // The dome of the call's ProfileToken; null with the fault in why.
    std::optional<DomeEntry> dome_of_profile(const Call& call, Fault& why);
    std::string profile_xml(const DomeEntry& dome) const;
    std::string ptz_configuration_xml(const DomeEntry& dome, std::string_view tag) const;
    std::string node_xml() const;
    std::string spaces_xml() const;
    std::string services_capabilities(std::string_view space) const;
    std::optional<DomeEntry> dome_with_key(const std::string& key);
    Reply media_uri(const Call& call, const std::map<std::string, std::string>& uris,
                    std::string_view response, const char* what);
    Reply control_fault(const ControlResult& result) const;

    const OnvifSetup& setup_;
    DomeControl& domes_;
    PresetNames& presets_;
    OnvifService::Now now_;
};

}  // namespace vesk::tool::onvif

#endif
