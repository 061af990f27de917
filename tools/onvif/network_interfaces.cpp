/*
 * Lists the network interfaces that are up. list_network_interfaces walks getifaddrs and merges
 * all entries that share a name into one NetworkInterface: a packet entry supplies the MAC, and an
 * IPv4 entry supplies the address and prefix. Interfaces stay in the order their names first
 * appear. When getifaddrs fails, it falls back to SIOCGIF* ioctls on an IPv4 datagram socket,
 * which Socket closes on scope exit. Small helpers turn raw hardware bytes, sockaddr_in addresses
 * and netmasks into text and prefix lengths.
 */
#include "tools/onvif/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace vesk::tool::onvif {
namespace {

// Writes lowercase hex pairs joined by colons, at most 8 bytes. The 4-byte part holds ':', two
// digits and the terminator. An all-zero address, and a zero length (allZero stays true), both
// give an empty string.
std::string mac_text(const unsigned char* bytes, int length) {
    std::string out;
    bool allZero = true;
    for (int i = 0; i < length && i < 8; ++i) {
        char part[4];
        std::snprintf(part, sizeof part, "%s%02x", i == 0 ? "" : ":", bytes[i]);
        out += part;
        allZero = allZero && bytes[i] == 0;
    }
    return allZero ? std::string() : out;
}

// The address must be AF_INET. The buffer starts zeroed, so a failed inet_ntop gives an empty
// string.
std::string ipv4_text(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
}

int prefix_of(const sockaddr* mask) {
    return std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
}

class Socket {
public:
    // SOCK_CLOEXEC keeps the descriptor out of exec'd children. A failed socket() leaves fd_
    // negative, and callers test for that.
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

InterfaceList list_network_interfaces_without_netlink() {
    InterfaceList out;
    const Socket socket;
    if (socket.get() < 0) {
        out.problem = std::string("no IPv4 socket: ") + std::strerror(errno);
        return out;
    }
    // SIOCGIFCONF fills at most these 64 entries and sets ifc_len to the bytes it used. Dividing
    // by sizeof(ifreq) gives the count of entries returned, and any interfaces past 64 are not
    // listed.
    std::vector<ifreq> requests(64);
    ifconf conf{};
    conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
    conf.ifc_req = requests.data();
    if (::ioctl(socket.get(), SIOCGIFCONF, &conf) != 0) {
        out.problem = std::string("cannot list the interfaces: ") + std::strerror(errno);
        return out;
    }
    const std::size_t count = static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq);
    for (std::size_t i = 0; i < count; ++i) {
        // Works on a copy because each later ioctl overwrites the request's union. That is why the
        // name and address are read first.
        ifreq request = requests[i];
        NetworkInterface entry;
        entry.name = request.ifr_name;
        entry.ipv4 = ipv4_text(&request.ifr_addr);
        // An interface that is down, or whose flags cannot be read, is left out of the list
        // entirely.
        if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_UP) == 0) {
            continue;
        }
        entry.loopback = (request.ifr_flags & IFF_LOOPBACK) != 0;
        entry.multicast = (request.ifr_flags & IFF_MULTICAST) != 0;
        // If the netmask cannot be read, prefixLength keeps its default of 24.
        if (::ioctl(socket.get(), SIOCGIFNETMASK, &request) == 0) entry.prefixLength = prefix_of(&request.ifr_netmask);
        if (::ioctl(socket.get(), SIOCGIFHWADDR, &request) == 0) {
            entry.mac = mac_text(reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data), 6);
        }
        if (::ioctl(socket.get(), SIOCGIFINDEX, &request) == 0) entry.index = static_cast<unsigned>(request.ifr_ifindex);
        out.up.push_back(entry);
    }
    return out;
}

InterfaceList list_network_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        const std::string why = std::strerror(errno);
        InterfaceList fallback = list_network_interfaces_without_netlink();
        // If the fallback fails too, both reasons are joined. If it succeeds, the getifaddrs error
        // is dropped and problem stays empty.
        if (!fallback.problem.empty()) fallback.problem = why + "; " + fallback.problem;
        return fallback;
    }
    // Frees the list on every path out of the function.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    std::map<std::string, NetworkInterface> byName;
    std::vector<std::string> order;
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        // Entries with no address, and interfaces that are down, are skipped.
        if (at->ifa_addr == nullptr || (at->ifa_flags & IFF_UP) == 0) continue;
        // The map is sorted by name, so order records the order in which names were first seen.
        // The per-interface fields are filled in only the first time.
        auto [entry, added] = byName.try_emplace(at->ifa_name);
        NetworkInterface& found = entry->second;
        if (added) {
            order.emplace_back(at->ifa_name);
            found.name = at->ifa_name;
            found.index = if_nametoindex(at->ifa_name);
            found.loopback = (at->ifa_flags & IFF_LOOPBACK) != 0;
            found.multicast = (at->ifa_flags & IFF_MULTICAST) != 0;
        }
        if (at->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(at->ifa_addr);
            found.mac = mac_text(link->sll_addr, link->sll_halen);
        } else if (at->ifa_addr->sa_family == AF_INET && found.ipv4.empty()) {
            found.ipv4 = ipv4_text(at->ifa_addr);
            if (at->ifa_netmask != nullptr) found.prefixLength = prefix_of(at->ifa_netmask);
        }
    }
    InterfaceList out;
    // Every name in order was inserted into byName, so operator[] never creates a new entry here.
    for (const std::string& name : order) out.up.push_back(byName[name]);
    return out;
}

}  // namespace vesk::tool::onvif
