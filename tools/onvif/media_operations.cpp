/*
 * Builds the Media service's answers as XML text. Each handler reads the dome list from domes_ and
 * the video format and URI tables from setup_.settings, then joins text_element, element and
 * attribute_token pieces. dome_of_profile turns a call's ProfileToken, "profile_" followed by a
 * dome key, back into a dome, or fills in a sender fault. profile_xml writes one whole profile:
 * its video source, H264 encoder and PTZ configuration. GetProfiles and GetProfile both build on
 * it, and the two URI operations share media_uri. Content goes back through answer() and faults
 * through refuse().
 */
#include "tools/onvif/onvif_operations.h"
#include "tools/onvif/soap_names.h"
#include "tools/onvif/xml_time.h"

namespace vesk::tool::onvif {
namespace {

// Opens an element whose only attribute is the escaped token: tag "tt:X" with token "7" gives
// <tt:X token="7">. The caller writes the content and the closing tag.
std::string attribute_token(std::string_view tag, const std::string& token) {
    std::string out = "<";
    out += tag;
    out += " token=\"";
    out += xml_escape(token);
    out += "\">";
    return out;
}

}  // namespace

// Linear search over domes() that returns the first dome with that key. It is null when no dome
// has it.
std::optional<DomeEntry> Operations::dome_with_key(const std::string& key) {
    for (DomeEntry& dome : domes_.domes()) {
        if (dome.key == key) return std::move(dome);
    }
    return std::nullopt;
}

// child_text trims the token, so "profile_3" with spaces around it still gives key "3". A token
// without the prefix and a key that no dome has get the same NoProfile fault. Only an empty token
// gets the "ProfileToken is missing" message.
std::optional<DomeEntry> Operations::dome_of_profile(const Call& call, Fault& why) {
    const std::string token = child_text(call.operation, "ProfileToken");
    static constexpr std::string_view kPrefix = "profile_";
    if (token.starts_with(kPrefix)) {
        if (auto dome = dome_with_key(token.substr(kPrefix.size()))) return dome;
    }
    why = sender_fault({"InvalidArgVal", "NoProfile"},
                       token.empty() ? std::string("ProfileToken is missing")
                                     : "no profile '" + token + "'");
    return std::nullopt;
}

// The tag is a parameter, so the same content can sit inside a profile as tt:PTZConfiguration or
// stand under another name. The default timeout is format_duration of setup_.timeouts.untilStop.
std::string Operations::ptz_configuration_xml(const DomeEntry& dome, std::string_view tag) const {
    return attribute_token(tag, ptz_configuration_token(dome.key)) +
           text_element("tt:Name", "PTZ " + dome.name) + "<tt:UseCount>1</tt:UseCount>" +
           text_element("tt:NodeToken", kNodeToken) +
           "<tt:DefaultContinuousPanTiltVelocitySpace>http://www.onvif.org/ver10/tptz/"
           "PanTiltSpaces/VelocityGenericSpace</tt:DefaultContinuousPanTiltVelocitySpace>"
           "<tt:DefaultContinuousZoomVelocitySpace>http://www.onvif.org/ver10/tptz/ZoomSpaces/"
           "VelocityGenericSpace</tt:DefaultContinuousZoomVelocitySpace>"
           "<tt:DefaultPTZSpeed><tt:PanTilt x=\"0.5\" y=\"0.5\" space=\"http://www.onvif.org/ver10/"
           "tptz/PanTiltSpaces/GenericSpeedSpace\"/><tt:Zoom x=\"1\" space=\"http://www.onvif.org/"
           "ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace\"/></tt:DefaultPTZSpeed>" +
           text_element("tt:DefaultPTZTimeout", format_duration(setup_.timeouts.untilStop)) + "</" +
           std::string(tag) + ">";
}

// Width and height are turned into text once and used in both the source Bounds and the encoder
// Resolution. GovLength is twice the frame rate, so 25 fps gives 50.
std::string Operations::profile_xml(const DomeEntry& dome) const {
    const VideoFormat& video = setup_.settings.video;
    const std::string width = std::to_string(video.width);
    const std::string height = std::to_string(video.height);
    const std::string source =
        attribute_token("tt:VideoSourceConfiguration", "vsc_" + dome.key) +
        text_element("tt:Name", "Video " + dome.name) + "<tt:UseCount>1</tt:UseCount>" +
        text_element("tt:SourceToken", source_token(dome.key)) +
        "<tt:Bounds x=\"0\" y=\"0\" width=\"" + width + "\" height=\"" + height +
        "\"/></tt:VideoSourceConfiguration>";
    const std::string encoder =
        attribute_token("tt:VideoEncoderConfiguration", "vec_" + dome.key) +
        text_element("tt:Name", "H264 " + dome.name) +
        "<tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>" +
        element("tt:Resolution", element("tt:Width", width) + element("tt:Height", height)) +
        "<tt:Quality>5</tt:Quality>" +
        element("tt:RateControl",
                element("tt:FrameRateLimit", std::to_string(video.frameRate)) +
                    "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>4096</"
                    "tt:BitrateLimit>") +
        "<tt:H264><tt:GovLength>" + std::to_string(video.frameRate * 2) +
        "</tt:GovLength><tt:H264Profile>Main</tt:H264Profile></tt:H264>"
        "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</"
        "tt:IPv4Address></tt:Address><tt:Port>0</tt:Port><tt:TTL>1</tt:TTL><tt:AutoStart>false</"
        "tt:AutoStart></tt:Multicast><tt:SessionTimeout>PT60S</tt:SessionTimeout>"
        "</tt:VideoEncoderConfiguration>";
    // Each profile is marked fixed="true" and carries the dome's name.
    return "<trt:Profiles token=\"" + xml_escape(profile_token(dome.key)) + "\" fixed=\"true\">" +
           text_element("tt:Name", dome.name) + source + encoder +
           ptz_configuration_xml(dome, "tt:PTZConfiguration") + "</trt:Profiles>";
}

Reply Operations::get_media_service_capabilities(const Call&) {
    return answer(element("trt:GetServiceCapabilitiesResponse", services_capabilities(ns::kMedia)));
}

// One profile per dome, in the order domes() gives. With no domes the response element is empty.
Reply Operations::get_profiles(const Call&) {
    std::string body;
    for (const DomeEntry& dome : domes_.domes()) body += profile_xml(dome);
    return answer(element("trt:GetProfilesResponse", body));
}

Reply Operations::get_profile(const Call& call) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    // The fault comes from dome_of_profile, which set it when no dome matched.
    if (!dome) return refuse(why);
    std::string profile = profile_xml(*dome);
    // The same content under the name GetProfile answers with.
    profile.replace(0, std::string_view("<trt:Profiles").size(), "<trt:Profile");
    profile.replace(profile.size() - std::string_view("</trt:Profiles>").size(),
                    std::string_view("</trt:Profiles>").size(), "</trt:Profile>");
    return answer(element("trt:GetProfileResponse", profile));
}

// Every dome's source reports the same frame rate and resolution, taken from the one video
// setting.
Reply Operations::get_video_sources(const Call&) {
    const VideoFormat& video = setup_.settings.video;
    std::string body;
    for (const DomeEntry& dome : domes_.domes()) {
        body += attribute_token("trt:VideoSources", source_token(dome.key)) +
                element("tt:Framerate", std::to_string(video.frameRate)) +
                element("tt:Resolution", element("tt:Width", std::to_string(video.width)) +
                                             element("tt:Height", std::to_string(video.height))) +
                "</trt:VideoSources>";
    }
    return answer(element("trt:GetVideoSourcesResponse", body));
}

// Shared by the stream and snapshot URI operations. The ProfileToken names the dome, and that
// dome's key is looked up in the given table. A dome missing from the table gets a receiver
// ActionNotSupported fault, with what naming the kind of URI. The URI is marked as staying valid
// after connect and reboot, with a zero timeout.
Reply Operations::media_uri(const Call& call, const std::map<std::string, std::string>& uris,
                            std::string_view response, const char* what) {
    Fault why;
    const std::optional<DomeEntry> dome = dome_of_profile(call, why);
    if (!dome) return refuse(why);
    const auto found = uris.find(dome->key);
    if (found == uris.end()) {
        return refuse(receiver_fault({"ActionNotSupported"},
                                     std::string("no ") + what + " is configured for dome " +
                                         dome->key));
    }
    return answer(element(response, element("trt:MediaUri",
                                            text_element("tt:Uri", found->second) +
                                                "<tt:InvalidAfterConnect>false</"
                                                "tt:InvalidAfterConnect><tt:InvalidAfterReboot>"
                                                "false</tt:InvalidAfterReboot><tt:Timeout>PT0S</"
                                                "tt:Timeout>")));
}

Reply Operations::get_stream_uri(const Call& call) {
    return media_uri(call, setup_.settings.streamUris, "trt:GetStreamUriResponse", "stream URI");
}

Reply Operations::get_snapshot_uri(const Call& call) {
    return media_uri(call, setup_.settings.snapshotUris, "trt:GetSnapshotUriResponse",
                     "snapshot URI");
}

}  // namespace vesk::tool::onvif
