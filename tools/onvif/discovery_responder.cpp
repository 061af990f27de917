/*
 * Runs WS-Discovery on one UDP socket. start binds the socket, joins the multicast group on each
 * suitable interface unless the bind host is a loopback address, sends Hello and launches a worker
 * running serve. serve polls the socket, reads each datagram with its local destination address,
 * and answers matching probes within the reply budget. stop joins the worker before sending Bye
 * and closing the socket, so messageNumber_ and socket_ are used by one thread at a time: by start
 * before the worker runs, then by the worker, then by stop.
 */
#include "tools/onvif/discovery_responder.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>

#include "tools/onvif/discovery_budget.h"
#include "tools/onvif/network_interfaces.h"

namespace vesk::tool::onvif {
namespace {

constexpr const char* kGroup = "239.255.255.250";
constexpr uint16_t kDiscoveryPort = 3702;
constexpr int kPollMs = 200;

bool loopback_host(const std::string& host) {
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(DiscoverySetup setup) : setup_(std::move(setup)) {
    // Seconds since the epoch, cut to 32 bits, so a restart gives a different InstanceId as long
    // as it comes at least a second later.
    instanceId_ = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
}

DiscoveryResponder::~DiscoveryResponder() { stop(); }

DiscoveredDevice DiscoveryResponder::device_for(const std::string& host) const {
    DiscoveredDevice device;
    device.address = setup_.address;
    device.scopes = setup_.scopes;
    device.instanceId = instanceId_;
    device.xaddrs = "http://" + host + ":" + std::to_string(setup_.httpPort) + "/onvif/device_service";
    return device;
}

int DiscoveryResponder::start() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return -1;
    const int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Asks the kernel for each datagram's local destination address, which serve reads so that a
    // reply from a wildcard bind can name the address the probe arrived on.
    setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(setup_.port);
    multicast_ = !loopback_host(setup_.bindHost);
    // The group's datagrams arrive only at a socket bound to the wildcard address.
    const std::string bindTo = multicast_ ? "0.0.0.0" : setup_.bindHost;
    if (inet_pton(AF_INET, bindTo.c_str(), &local.sin_addr) != 1 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // errno is saved across close so the caller sees the address or bind failure, as start
        // promises.
        const int error = errno;
        ::close(socket_);
        socket_ = -1;
        errno = error;
        return -1;
    }
    socklen_t length = sizeof local;
    // Reads back the port the kernel chose when setup_.port is 0.
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    // Default wording, which join_group_everywhere replaces when multicast is on.
    reach_ = "directed probes to " + setup_.bindHost + " only";
    if (multicast_) {
        join_group_everywhere();
        announce(hello(device_for(setup_.bindHost), ++messageNumber_, random_urn_uuid()));
    }
    worker_ = std::thread([this] { serve(); });
    return ntohs(local.sin_port);
}

void DiscoveryResponder::join_group_everywhere() {
    const InterfaceList list = list_network_interfaces();
    std::set<unsigned> joined;
    std::string names;
    for (const NetworkInterface& entry : list.up) {
        if (entry.ipv4.empty() || !entry.multicast || entry.index == 0 ||
            !joined.insert(entry.index).second) {
            continue;
        }
        ip_mreqn group{};
        inet_pton(AF_INET, kGroup, &group.imr_multiaddr);
        group.imr_ifindex = static_cast<int>(entry.index);
        // An interface that refuses (no multicast route) is simply not listened on.
        if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0) {
            names += (names.empty() ? "" : ", ") + entry.name;
        }
    }
    if (!names.empty()) {
        reach_ = "multicast on " + names;
        return;
    }
    // The kernel's choice, the interface of the default route, needs no list.
    ip_mreqn group{};
    inet_pton(AF_INET, kGroup, &group.imr_multiaddr);
    const bool joinedDefault = setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    const std::string why = list.problem.empty() ? "no interface that is up takes multicast"
                                                 : "cannot list the interfaces: " + list.problem;
    reach_ = joinedDefault ? "multicast on the default route's interface only (" + why + ")"
                           : "directed probes only, no multicast (" + why + "; joining the group: " +
                                 std::strerror(errno) + ")";
}

void DiscoveryResponder::stop() {
    if (!worker_.joinable()) return;
    // The worker sees this within one poll timeout of kPollMs, so stop can block for up to about
    // 200 ms.
    stopping_ = true;
    worker_.join();
    if (multicast_) announce(bye(device_for(setup_.bindHost), ++messageNumber_, random_urn_uuid()));
    ::close(socket_);
    socket_ = -1;
}

void DiscoveryResponder::announce(const std::string& message) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, kGroup, &group.sin_addr);
    // Best effort, as UDP is: a host without a multicast route simply is not announced.
    (void)::sendto(socket_, message.data(), message.size(), 0,
                   reinterpret_cast<const sockaddr*>(&group), sizeof group);
}

void DiscoveryResponder::answer(const ProbeRequest& probe, const void* from,
                                unsigned fromLength, const std::string& localAddress) {
    const std::string host =
        setup_.bindHost == "0.0.0.0" && !localAddress.empty() ? localAddress : setup_.bindHost;
    const std::string reply =
        probe_matches(device_for(host), probe, ++messageNumber_, random_urn_uuid());
    (void)::sendto(socket_, reply.data(), reply.size(), 0, static_cast<const sockaddr*>(from),
                   fromLength);
}

void DiscoveryResponder::serve() {
    DiscoveryBudget budget(setup_.mostRepliesPerSecond, setup_.mostRepliesPerSenderPerSecond);
    // 64 KiB holds any UDP datagram; the parser then refuses anything past its own size limit.
    std::vector<char> buffer(65536);
    while (!stopping_) {
        pollfd waiting{socket_, POLLIN, 0};
        // A timeout or an interrupted poll simply loops back to check stopping_.
        if (::poll(&waiting, 1, kPollMs) <= 0) continue;
        sockaddr_in from{};
        char control[256];
        iovec part{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t received = ::recvmsg(socket_, &header, 0);
        if (received <= 0) continue;
        std::string localAddress;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &info.ipi_spec_dst, text, sizeof text);
                localAddress = text;
            }
        }
        // Junk costs nothing of the budget: only probes for this device are counted.
        const std::optional<ProbeRequest> probe = matching_probe(
            std::string(buffer.data(), static_cast<std::size_t>(received)), setup_.scopes);
        if (!probe) continue;
        char sender[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        // Counted per sender IP address, ignoring the port, and only after the probe has matched.
        if (!budget.take(sender, setup_.clock->now())) continue;
        // msg_namelen, as recvmsg set it, is the sender's address length, so the reply goes back
        // to the sender's address and port.
        answer(*probe, &from, header.msg_namelen, localAddress);
    }
}

}  // namespace vesk::tool::onvif
