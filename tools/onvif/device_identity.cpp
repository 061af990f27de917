#include "tools/onvif/device_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "tools/onvif/crypto.h"

namespace vesk::tool::onvif {
namespace {

std::string machine_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in >> id && !id.empty()) return id;
    }
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

std::string mac_text(const sockaddr_ll& link) {
    std::string out;
    for (int i = 0; i < link.sll_halen && i < 8; ++i) {
        char part[4];
        std::snprintf(part, sizeof part, "%s%02x", i == 0 ? "" : ":", link.sll_addr[i]);
        out += part;
    }
    return out;
}

struct Interface {
    std::string mac;
    std::string ipv4;
    int prefix = 24;
};

std::map<std::string, Interface> interfaces() {
    std::map<std::string, Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || (at->ifa_flags & IFF_LOOPBACK) != 0 ||
            (at->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        Interface& entry = out[at->ifa_name];
        if (at->ifa_addr->sa_family == AF_PACKET) {
            entry.mac = mac_text(*reinterpret_cast<const sockaddr_ll*>(at->ifa_addr));
        } else if (at->ifa_addr->sa_family == AF_INET && entry.ipv4.empty()) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr,
                      text, sizeof text);
            entry.ipv4 = text;
            if (at->ifa_netmask != nullptr) {
                entry.prefix = std::popcount(
                    reinterpret_cast<const sockaddr_in*>(at->ifa_netmask)->sin_addr.s_addr);
            }
        }
    }
    return out;
}

}  // namespace

DeviceIdentity find_device_identity(const std::string& listenHost, uint16_t port,
                                    const std::string& firmware) {
    DeviceIdentity id;
    const std::string hash = hash_hex(HashKind::Sha1, "vesk-serve-onvif:" + machine_id() + ":" +
                                                          std::to_string(port));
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
    const auto found = interfaces();
    std::map<std::string, Interface>::const_iterator best = found.end();
    for (auto it = found.begin(); it != found.end(); ++it) {
        if (it->second.mac.empty()) continue;
        if (it->second.ipv4 == listenHost) {
            best = it;
            break;
        }
        if (best == found.end()) best = it;
    }
    if (best != found.end()) {
        id.interfaceName = best->first;
        id.hardwareAddress = best->second.mac;
        id.ipv4 = best->second.ipv4;
        id.prefixLength = best->second.prefix;
    }
    return id;
}

}  // namespace vesk::tool::onvif
