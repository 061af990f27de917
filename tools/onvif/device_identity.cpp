/*
 * Derives the bridge's ONVIF identity from this machine. A SHA-1 of the machine id and port gives
 * the UUID and serial, so both survive restarts but differ from one port to another. The listed
 * network interfaces give the interface name, hardware address and IPv4 address. When no interface
 * fits, a hardware address is made from the same hash, and interfaceProblem says why.
 */
#include "tools/onvif/device_identity.h"

#include <unistd.h>

#include <fstream>

#include "tools/onvif/crypto.h"
#include "tools/onvif/network_interfaces.h"

namespace vesk::tool::onvif {
namespace {

std::string machine_id() {
    // Takes the first word of the first readable machine-id file. With neither file readable, the
    // host name stands in.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in >> id && !id.empty()) return id;
    }
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when
    // gethostname cuts it short.
    gethostname(host, sizeof host - 1);
    return host;
}

// A locally administered unicast address (02:...) from the device's hash: stable on this
// machine and port, and distinct between bridges, for clients that key a device on it.
std::string made_up_mac(const std::string& hash) {
    std::string out = "02";
    // Five pairs of hex digits follow the 02, giving six bytes: a hash starting a1b2c3d4e5 gives
    // 02:a1:b2:c3:d4:e5.
    for (std::size_t i = 0; i < 10; i += 2) out += ":" + hash.substr(i, 2);
    return out;
}

}  // namespace

DeviceIdentity find_device_identity(const std::string& listenHost, uint16_t port,
                                    const std::string& firmware) {
    DeviceIdentity id;
    const std::string hash = hash_hex(HashKind::Sha1, "vesk-serve-onvif:" + machine_id() + ":" +
                                                          std::to_string(port));
    // The 40 hex digits of a SHA-1 split into 32 for the UUID and the next 8 for the serial.
    std::string uuid = hash.substr(0, 32);
    uuid[12] = '5';  // a name-based UUID
    uuid[16] = "89ab"[static_cast<unsigned char>(uuid[16]) % 4];
    id.uuid = "urn:uuid:" + uuid.substr(0, 8) + "-" + uuid.substr(8, 4) + "-" +
              uuid.substr(12, 4) + "-" + uuid.substr(16, 4) + "-" + uuid.substr(20, 12);
    id.serial = "VSK" + hash.substr(32, 8);
    id.firmware = firmware;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    id.hostname = host;
    const InterfaceList found = list_network_interfaces();
    const NetworkInterface* best = nullptr;
    // An interface whose IPv4 address equals listenHost wins at once. Otherwise the first
    // interface that is up, not loopback and has a hardware address is kept.
    for (const NetworkInterface& entry : found.up) {
        if (entry.loopback || entry.mac.empty()) continue;
        if (entry.ipv4 == listenHost) {
            best = &entry;
            break;
        }
        if (best == nullptr) best = &entry;
    }
    if (best != nullptr) {
        id.interfaceName = best->name;
        id.hardwareAddress = best->mac;
        id.ipv4 = best->ipv4;
        id.prefixLength = best->prefixLength;
    } else {
        id.hardwareAddress = made_up_mac(hash_hex(HashKind::Sha1, "vesk-serve-mac:" + hash));
        id.interfaceProblem = found.problem.empty()
                                  ? "no interface with a hardware address is up"
                                  : "cannot list the network interfaces (" + found.problem + ")";
    }
    return id;
}

}  // namespace vesk::tool::onvif
