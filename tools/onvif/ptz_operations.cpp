/*
 * Carries out the PTZ operations of Operations. Each operation that takes a profile first resolves
 * it to a dome with dome_of_profile(), then checks its arguments, then calls DomeControl (domes_)
 * or PresetNames (presets_). It ends with answer() or refuse(), and a failing ControlResult is
 * turned into a fault by control_fault(). Query operations build their XML from setup_ (settings
 * and timeout bounds), and GetStatus takes its time from now_. The node, its spaces and the
 * timeout bounds they advertise are the same values that continuous_move() and read_velocity()
 * enforce.
 */
#include <charconv>
#include <cmath>
#include <set>

#include "tools/onvif/onvif_operations.h"
#include "tools/onvif/soap_names.h"
#include "tools/onvif/xml_time.h"

namespace vesk::tool::onvif {
namespace {

// The velocity spaces run -1..1 on each axis and the speed spaces 0..1, as spaces_xml() shows. A
// move that names any other space is refused.
constexpr std::string_view kPanTiltVelocitySpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr std::string_view kZoomVelocitySpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
constexpr std::string_view kPanTiltSpeedSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
constexpr std::string_view kZoomSpeedSpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";
// "aux:N" lets a client send the dome's aux number N directly, for any dome, configured or not.
constexpr std::string_view kAuxPrefix = "aux:";
constexpr int kMostAux = 255;

std::string range(const char* tag, const char* low, const char* high) {
    // range("XRange", "-1", "1") gives
    // "<tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:XRange>".
    return std::string("<tt:") + tag + "><tt:Min>" + low + "</tt:Min><tt:Max>" + high +
           "</tt:Max></tt:" + tag + ">";
}

std::string space(const char* tag, std::string_view uri, bool twoAxes, const char* low) {
    // Only a two-axis space gets a YRange; the upper bound is always 1.
    return std::string("<tt:") + tag + ">" + text_element("tt:URI", uri) +
           range("XRange", low, "1") + (twoAxes ? range("YRange", low, "1") : "") + "</tt:" + tag +
           ">";
}

std::optional<double> number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must use up the whole text, so " 0.5" or "0.5 " is refused. A leading '+' does
    // not parse, and "inf" or "nan" parse but are refused by isfinite.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// A whole number in low..high written with digits only; null otherwise.
std::optional<int> whole(std::string_view text, int low, int high) {
    // Four digits at most keeps stoi far from overflow and, with the digit check, rules out signs
    // and spaces; "0007" is read as 7.
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const int value = std::stoi(std::string(text));
    if (value < low || value > high) return std::nullopt;
    return value;
}

Fault bad_velocity(const std::string& why) {
    return sender_fault({"InvalidArgVal", "InvalidVelocity"}, why);
}

// One velocity component from an attribute: -1..1.
bool read_component(const XmlElement& e, const char* axis, std::optional<double>& out,
                    Fault& why) {
    const std::optional<std::string> text = e.attribute(axis);
    // A missing attribute gets the same fault as a value outside -1..1.
    const std::optional<double> value = text ? number(*text) : std::nullopt;
    if (!value || *value < -1 || *value > 1) {
        why = bad_velocity(e.name + " " + axis + " must be a number from -1 to 1");
        return false;
    }
    out = *value;
    return true;
}

bool read_velocity(const XmlElement& operation, Velocity& velocity, Fault& why) {
    // Velocity itself is required, but PanTilt and Zoom are each optional; an axis that is not
    // given stays as Velocity holds it.
    const XmlElement* wrapper = operation.child_named("Velocity");
    if (wrapper == nullptr) {
        why = sender_fault({"InvalidArgVal"}, "Velocity is missing");
        return false;
    }
    if (const XmlElement* panTilt = wrapper->child_named("PanTilt")) {
        // A missing space attribute is taken as the generic velocity space.
        const auto given = panTilt->attribute("space");
        if (given && *given != kPanTiltVelocitySpace) {
            why = sender_fault({"InvalidArgVal", "SpaceNotSupported"}, "pan-tilt space " + *given);
            return false;
        }
        // x is pan and y is tilt; the first bad component sets why and stops the check.
        if (!read_component(*panTilt, "x", velocity.pan, why) ||
            !read_component(*panTilt, "y", velocity.tilt, why)) {
            return false;
        }
    }
    if (const XmlElement* zoom = wrapper->child_named("Zoom")) {
        const auto given = zoom->attribute("space");
        if (given && *given != kZoomVelocitySpace) {
            why = sender_fault({"InvalidArgVal", "SpaceNotSupported"}, "zoom space " + *given);
            return false;
        }
        if (!read_component(*zoom, "x", velocity.zoom, why)) return false;
    }
    return true;
}

// Stop's PanTilt and Zoom: true when absent.
bool read_flag(const XmlElement& operation, const char* name, bool& out, Fault& why) {
    const XmlElement* e = operation.child_named(name);
    if (e == nullptr) return true;
    // Only "true", "1", "false" and "0" are accepted, with case counted, so "TRUE" is refused.
    const std::string text = e->trimmed_text();
    if (text == "true" || text == "1") {
        out = true;
    } else if (text == "false" || text == "0") {
        out = false;
    } else {
        why = sender_fault({"InvalidArgVal"}, std::string(name) + " must be true or false");
        return false;
    }
    return true;
}

}  // namespace

Reply Operations::control_fault(const ControlResult& result) const {
    // Callers here call this only when !result.ok(). Done, and any value outside the enum, fall
    // through to a plain Action receiver fault.
    switch (result.kind) {
    case ControlResult::Kind::Done: break;
    case ControlResult::Kind::NoDome:
        return refuse(sender_fault({"InvalidArgVal", "NoProfile"}, result.message));
    case ControlResult::Kind::Busy:
        return refuse(receiver_fault({"Action", "Busy"}, result.message));
    case ControlResult::Kind::Failed:
        return refuse(receiver_fault({"Action"}, result.message));
    }
    return refuse(receiver_fault({"Action"}, result.message));
}

std::string Operations::spaces_xml() const {
    return space("ContinuousPanTiltVelocitySpace", kPanTiltVelocitySpace, true, "-1") +
           space("ContinuousZoomVelocitySpace", kZoomVelocitySpace, false, "-1") +
           space("PanTiltSpeedSpace", kPanTiltSpeedSpace, false, "0") +
           space("ZoomSpeedSpace", kZoomSpeedSpace, false, "0");
}

std::string Operations::node_xml() const {
    const bool home = setup_.settings.homePreset != 0;
    // One node serves every dome: it lists the commands configured for any of them.
    std::set<std::string> names;
    for (const auto& [dome, commands] : setup_.settings.auxCommands) {
        for (const auto& [name, number] : commands) names.insert(name);
    }
    std::string aux;
    for (const std::string& name : names) aux += text_element("tt:AuxiliaryCommands", name);
    // MaximumNumberOfPresets is 255, the same as kLastPreset in PresetNames and as the upper bound
    // for preset tokens in whole().
    return "<tptz:PTZNode token=\"" + std::string(kNodeToken) + "\" FixedHomePosition=\"true\">" +
           "<tt:Name>Dome</tt:Name>" + element("tt:SupportedPTZSpaces", spaces_xml()) +
           element("tt:MaximumNumberOfPresets", std::to_string(kLastPreset)) +
           element("tt:HomeSupported", home ? "true" : "false") + aux + "</tptz:PTZNode>";
}

Reply Operations::get_ptz_service_capabilities(const Call&) {
    return answer(element("tptz:GetServiceCapabilitiesResponse", services_capabilities(ns::kPtz)));
}

Reply Operations::get_nodes(const Call&) {
    return answer(element("tptz:GetNodesResponse", node_xml()));
}

Reply Operations::get_node(const Call& call) {
    // The single node's token must match exactly; anything else gets NoEntity.
    if (child_text(call.operation, "NodeToken") != kNodeToken) {
        return refuse(sender_fault({"InvalidArgVal", "NoEntity"}, "no such PTZ node"));
    }
    return answer(element("tptz:GetNodeResponse", node_xml()));
}

Reply Operations::get_configurations(const Call&) {
    std::string body;
    // One PTZ configuration is given for each dome, in the order domes() returns them.
    for (const DomeEntry& dome : domes_.domes()) {
        body += ptz_configuration_xml(dome, "tptz:PTZConfiguration");
    }
    return answer(element("tptz:GetConfigurationsResponse", body));
}

Reply Operations::get_configuration(const Call& call) {
    const std::string token = child_text(call.operation, "PTZConfigurationToken");
    for (const DomeEntry& dome : domes_.domes()) {
        if (token == ptz_configuration_token(dome.key)) {
            return answer(element("tptz:GetConfigurationResponse",
                                  ptz_configuration_xml(dome, "tptz:PTZConfiguration")));
        }
    }
    return refuse(sender_fault({"InvalidArgVal", "NoConfig"}, "no PTZ configuration '" + token + "'"));
}

Reply Operations::get_configuration_options(const Call& call) {
    const std::string token = child_text(call.operation, "ConfigurationToken");
    bool known = false;
    // known stays true once any dome's configuration token matches.
    for (const DomeEntry& dome : domes_.domes()) known = known || token == ptz_configuration_token(dome.key);
    if (!known) {
        return refuse(sender_fault({"InvalidArgVal", "NoConfig"}, "no PTZ configuration '" + token + "'"));
    }
    // The timeout bounds shown here are the same ones continuous_move() enforces, so a client that
    // keeps to them is not refused.
    return answer(element(
        "tptz:GetConfigurationOptionsResponse",
        element("tptz:PTZConfigurationOptions",
                element("tt:Spaces", spaces_xml()) +
                    element("tt:PTZTimeout",
                            text_element("tt:Min", format_duration(setup_.timeouts.shortest)) +
                                text_element("tt:Max", format_duration(setup_.timeouts.longest))))));
}

Reply Operations::continuous_move(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    Velocity velocity;
    if (!read_velocity(call.operation, velocity, why)) return refuse(why);
    // Without a Timeout the client sends Stop when it is done (on a key's release, say).
    std::chrono::milliseconds lease = setup_.timeouts.untilStop;
    if (const XmlElement* timeout = call.operation.child_named("Timeout")) {
        const auto parsed = parse_duration(timeout->trimmed_text());
        if (!parsed || *parsed < setup_.timeouts.shortest || *parsed > setup_.timeouts.longest) {
            return refuse(sender_fault({"InvalidArgVal", "TimeoutNotSupported"},
                                       "Timeout must be an xs:duration from " +
                                           format_duration(setup_.timeouts.shortest) + " to " +
                                           format_duration(setup_.timeouts.longest)));
        }
        lease = *parsed;
    }
    // The calling client goes with the dome key and the lease to DomeControl; a busy or missing
    // dome comes back as a ControlResult, not as an exception.
    const ControlResult result = domes_.move(dome->key, call.client, velocity, lease);
    if (!result.ok()) return control_fault(result);
    return answer("<tptz:ContinuousMoveResponse/>");
}

Reply Operations::stop(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    // Both start true, so a Stop without PanTilt or Zoom halts both.
    bool panTilt = true;
    bool zoom = true;
    if (!read_flag(call.operation, "PanTilt", panTilt, why) ||
        !read_flag(call.operation, "Zoom", zoom, why)) {
        return refuse(why);
    }
    const ControlResult result = domes_.stop(dome->key, call.client, panTilt, zoom);
    if (!result.ok()) return control_fault(result);
    return answer("<tptz:StopResponse/>");
}

Reply Operations::get_status(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    // The dome can disappear between resolving the profile and reading its state; that case also
    // gets NoProfile.
    const std::optional<DomeState> state = domes_.state(dome->key);
    if (!state) return refuse(sender_fault({"InvalidArgVal", "NoProfile"}, "the dome is gone"));
    auto moving = [](bool m) { return m ? "MOVING" : "IDLE"; };
    return answer(element(
        "tptz:GetStatusResponse",
        element("tptz:PTZStatus",
                element("tt:MoveStatus",
                        element("tt:PanTilt", moving(state->panTiltMoving)) +
                            element("tt:Zoom", moving(state->zoomMoving))) +
                    text_element("tt:UtcTime", format_date_time(now_())))));
}

Reply Operations::get_presets(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    std::string body;
    // Presets come out in number order, and each token is the preset number as decimal text.
    for (const auto& [number, name] : presets_.of(dome->key)) {
        body += "<tptz:Preset token=\"" + std::to_string(number) + "\">" +
                text_element("tt:Name", name) + "</tptz:Preset>";
    }
    return answer(element("tptz:GetPresetsResponse", body));
}

Reply Operations::set_preset(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    std::optional<int> number;
    // A non-empty token picks that number, even if it already has a name, and renames it. An empty
    // or missing token takes the lowest free number.
    if (const XmlElement* token = call.operation.child_named("PresetToken");
        token != nullptr && !token->trimmed_text().empty()) {
        number = whole(token->trimmed_text(), kFirstPreset, kLastPreset);
        if (!number) {
            return refuse(sender_fault({"InvalidArgVal", "NoToken"},
                                       "a preset token is a number from 1 to 255"));
        }
    } else {
        // lowest_free() skips the home preset, so a new preset never takes over the home.
        number = presets_.lowest_free(dome->key);
        if (!number) {
            return refuse(receiver_fault({"Action", "TooManyPresets"}, "every preset has a name"));
        }
    }
    std::string name = child_text(call.operation, "PresetName");
    // An unnamed preset gets "Preset N", the same name the unnamed range lists.
    if (name.empty()) name = "Preset " + std::to_string(*number);
    if (!is_acceptable_preset_name(name)) {
        return refuse(sender_fault({"InvalidArgVal", "InvalidPresetName"},
                                   "a preset name is 1-64 printable characters"));
    }
    // Another preset with the same name is refused; giving a preset the name it already has is
    // allowed.
    for (const auto& [other, existing] : presets_.of(dome->key)) {
        if (other != *number && existing == name) {
            return refuse(sender_fault({"InvalidArgVal", "PresetExist"},
                                       "preset " + std::to_string(other) + " has that name"));
        }
    }
    // set() throws when the file cannot be written, and the names are unchanged then, so the
    // client gets a receiver fault rather than a false success.
    try {
        presets_.set(dome->key, *number, name);
    } catch (const PresetNamesError& e) {
        return refuse(receiver_fault({"Action"}, e.what()));
    }
    return answer(element("tptz:SetPresetResponse",
                          element("tptz:PresetToken", std::to_string(*number))));
}

Reply Operations::goto_preset(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    // Any token from 1 to 255 goes to the dome, whether or not it has a name in the list.
    const std::optional<int> number =
        whole(child_text(call.operation, "PresetToken"), kFirstPreset, kLastPreset);
    if (!number) {
        return refuse(sender_fault({"InvalidArgVal", "NoToken"},
                                   "a preset token is a number from 1 to 255"));
    }
    const ControlResult result = domes_.go_to_preset(dome->key, call.client, *number);
    if (!result.ok()) return control_fault(result);
    return answer("<tptz:GotoPresetResponse/>");
}

Reply Operations::remove_preset(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    const std::optional<int> number =
        whole(child_text(call.operation, "PresetToken"), kFirstPreset, kLastPreset);
    // A malformed token and a preset that is not listed get the same NoToken fault; a file that
    // cannot be written gets a receiver fault instead.
    try {
        if (!number || !presets_.remove(dome->key, *number)) {
            return refuse(sender_fault({"InvalidArgVal", "NoToken"}, "no such preset"));
        }
    } catch (const PresetNamesError& e) {
        return refuse(receiver_fault({"Action"}, e.what()));
    }
    return answer("<tptz:RemovePresetResponse/>");
}

Reply Operations::goto_home_position(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    // A homePreset of 0 means no home; this matches HomeSupported false in node_xml().
    if (setup_.settings.homePreset == 0) {
        return refuse(receiver_fault({"ActionNotSupported", "NoHomePosition"},
                                     "no home preset is configured"));
    }
    const ControlResult result =
        domes_.go_to_preset(dome->key, call.client, setup_.settings.homePreset);
    if (!result.ok()) return control_fault(result);
    return answer("<tptz:GotoHomePositionResponse/>");
}

Reply Operations::set_home_position(const Call& call) {
    Fault why;
    // The profile is still resolved first, so an unknown profile gets NoProfile rather than
    // CannotOverwriteHome.
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    // The dome stores positions from its own menu only; the home is a preset of the config.
    return refuse(receiver_fault({"Action", "CannotOverwriteHome"},
                                 "the home position is fixed: a preset set on the dome"));
}

Reply Operations::send_auxiliary_command(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    const std::string data = child_text(call.operation, "AuxiliaryData");
    std::optional<int> aux;
    std::string configured;
    // The dome's configured command names are tried first; "aux:N" is used only when none of them
    // matches. configured collects the names for the fault message.
    if (const auto commands = setup_.settings.auxCommands.find(dome->key);
        commands != setup_.settings.auxCommands.end()) {
        if (const auto named = commands->second.find(data); named != commands->second.end()) {
            aux = named->second;
        }
        for (const auto& [name, number] : commands->second) configured += name + ", ";
    }
    // The dome's aux number itself, for clients that know the dome.
    if (!aux && data.starts_with(kAuxPrefix)) {
        // Example: "aux:12" gives 12 and "aux:0" is allowed, but "aux:256" or "aux:x" gives null,
        // which leads to the fault below.
        aux = whole(std::string_view(data).substr(kAuxPrefix.size()), 0, kMostAux);
    }
    if (!aux) {
        // For a dome with one command configured, the message reads "dome D takes tt:Wiper|On, or
        // aux:0 to aux:255".
        return refuse(sender_fault({"InvalidArgVal", "AuxiliaryDataNotSupported"},
                                   "dome " + dome->key + " takes " + configured +
                                       "or aux:0 to aux:255"));
    }
    const ControlResult result = domes_.auxiliary(dome->key, call.client, *aux);
    if (!result.ok()) return control_fault(result);
    // The response echoes the AuxiliaryData the client sent.
    return answer(element("tptz:SendAuxiliaryCommandResponse",
                          text_element("tptz:AuxiliaryResponse", data)));
}

}  // namespace vesk::tool::onvif
