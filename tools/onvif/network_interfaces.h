// The machine's network interfaces that are up, for discovery and the device's identity. Read
// with getifaddrs, which needs a netlink socket; where netlink is not allowed (a service
// sandbox that restricts address families), read again through an IPv4 socket's interface
// requests, which give the same names, addresses, flags and hardware addresses.
#ifndef VESK_TOOLS_ONVIF_NETWORK_INTERFACES_H
#define VESK_TOOLS_ONVIF_NETWORK_INTERFACES_H

#include <string>
#include <vector>

namespace vesk::tool::onvif {

struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    std::string ipv4;  // the first IPv4 address; empty when none
    int prefixLength = 24;
    std::string mac;   // "aa:bb:cc:dd:ee:ff"; empty when none or all zero
    bool loopback = false;
    bool multicast = false;
};

struct InterfaceList {
    std::vector<NetworkInterface> up;
    // Empty when the list was read; otherwise why it could not be (the list is then empty).
    std::string problem;
};

InterfaceList list_network_interfaces();

// A fallback list from interface requests (what list_network_interfaces falls back to).
InterfaceList list_network_interfaces_without_netlink();

}  // namespace vesk::tool::onvif

#endif
