// WS-Discovery under a noisy sender: the reply budget in all and per sender on a clock the test
// sets, and the responder on loopback answering a probe while another sender floods it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/eventually.h"
#include "tools/onvif/discovery_budget.h"
#include "tools/onvif/discovery_responder.h"

namespace vesk::tool::onvif::test {
namespace {

using namespace std::chrono_literals;

TEST(DiscoveryBudget, OneSenderGetsItsShareAndTheOthersTheRest) {
    DiscoveryBudget budget(6, 2);
    const std::chrono::steady_clock::time_point start{std::chrono::hours(10)};
    EXPECT_TRUE(budget.take("192.0.2.66", start));
    EXPECT_TRUE(budget.take("192.0.2.66", start));
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(budget.take("192.0.2.66", start + 10ms)) << i;
    // Others are answered until the whole budget is spent.
    for (const char* sender : {"192.0.2.1", "192.0.2.2"}) {
        EXPECT_TRUE(budget.take(sender, start + 20ms)) << sender;
        EXPECT_TRUE(budget.take(sender, start + 20ms)) << sender;
    }
    EXPECT_FALSE(budget.take("192.0.2.3", start + 30ms));
    // A second later, everyone starts again.
    EXPECT_TRUE(budget.take("192.0.2.66", start + 1s));
    EXPECT_TRUE(budget.take("192.0.2.3", start + 1s));
}

std::string probe() {
    return "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Header><wsa:MessageID "
           "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">urn:uuid:abc</wsa:MessageID>"
           "</Header><Body><Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"/></Body>"
           "</Envelope>";
}

// A UDP socket on a loopback address of its own.
class Sender {
public:
    explicit Sender(const char* from) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~Sender() { ::close(fd_); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void send(const std::string& text, int port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        (void)::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The first datagram within the bound, or empty.
    std::string receive(std::chrono::milliseconds bound) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return {};
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

private:
    int fd_ = -1;
};

TEST(DiscoveryResponder, AnswersAProbeWhileAnotherSenderFloodsIt) {
    DiscoverySetup setup;
    setup.bindHost = "127.0.0.1";
    setup.port = 0;
    setup.httpPort = 8080;
    setup.address = "urn:uuid:11111111-2222-5333-8444-555555555555";
    DiscoveryResponder responder(setup);
    const int port = responder.start();
    ASSERT_GT(port, 0);

    Sender noisy("127.0.0.66");
    for (int i = 0; i < 25; ++i) noisy.send("junk " + std::to_string(i), port);
    for (int i = 0; i < 25; ++i) noisy.send(probe(), port);
    Sender camera("127.0.0.1");
    camera.send(probe(), port);
    const std::string reply = camera.receive(vesk::test::kWorkerBound);
    EXPECT_NE(reply.find("ProbeMatches"), std::string::npos) << reply;
    responder.stop();
}

}  // namespace
}  // namespace vesk::tool::onvif::test
