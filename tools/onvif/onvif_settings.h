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
    // dome key -> auxiliary command as clients send it ("tt:Wiper|On") -> the dome's aux number
    std::map<std::string, std::map<std::string, int>> auxCommands;
    int homePreset = 0;  // the preset GotoHomePosition goes to; 0: no home
    int unnamedPresets = 8;  // presets 1..N listed for a dome whose config names none
    // How long a ContinuousMove without a Timeout lasts when no Stop comes: long enough for a
    // key held down in a client that sends one move on press and Stop on release.
    std::chrono::seconds moveUntilStop{30};
    VideoFormat video;
    bool discovery = true;
    uint16_t discoveryPort = 3702;
    std::chrono::seconds authWindow{300};  // skew window of UsernameToken and digest nonces
};

// How long an ONVIF move lasts: the bridge's lease bounds for a Timeout, and a move until Stop.
struct TimeoutBounds {
    // A move without a Timeout: held until Stop, at most this long.
    std::chrono::milliseconds untilStop{30000};
    // The Timeouts a move may give.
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
    std::string hardwareAddress;  // never all zero: made up from the uuid when none is read
    std::string interfaceProblem;  // why no interface was found; empty when one was
    std::string ipv4;  // empty when unknown
    int prefixLength = 24;
};

}  // namespace vesk::tool::onvif

#endif
