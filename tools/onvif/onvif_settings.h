// How the ONVIF front presents the domes: the [onvif] section of the bridge's config.
#ifndef VESK_TOOLS_ONVIF_ONVIF_SETTINGS_H
#define VESK_TOOLS_ONVIF_ONVIF_SETTINGS_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vesk::tool::onvif {

struct VideoFormat {
    int width = 1920;
    int height = 1080;
    int frameRate = 25;
};

struct OnvifSettings {
    bool enabled = false;
    std::string usersFile;    // "user:password" lines; required beyond loopback
    std::string presetsFile;  // the preset names; beside the config unless given
    std::string name = "vesk serve";
    std::string location;
    std::map<std::string, std::string> streamUris;    // dome key -> rtsp://...
    std::map<std::string, std::string> snapshotUris;  // dome key -> http://...
    int homePreset = 0;  // the preset GotoHomePosition goes to; 0: no home
    VideoFormat video;
    bool discovery = true;
    uint16_t discoveryPort = 3702;
    std::chrono::seconds authWindow{300};  // skew window of UsernameToken and digest nonces
};

// The lease bounds of the bridge, as ONVIF's PTZ timeout.
struct TimeoutBounds {
    std::chrono::milliseconds fallback{1000};
    std::chrono::milliseconds shortest{200};
    std::chrono::milliseconds longest{5000};
};

// What identifies this device to clients; stable across restarts on the same machine.
struct DeviceIdentity {
    std::string uuid;  // "urn:uuid:..."
    std::string serial;
    std::string firmware;
    std::string hostname;
    std::string interfaceName = "eth0";
    std::string hardwareAddress = "00:00:00:00:00:00";
    std::string ipv4;  // empty when unknown
    int prefixLength = 24;
};

}  // namespace vesk::tool::onvif

#endif
