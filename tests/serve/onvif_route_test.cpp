// The ONVIF front as routes of the bridge's HTTP server: SOAP goes through the same screen,
// body cap and answer headers as the API.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "raw_client.h"
#include "serve_harness.h"

namespace vesk::test {
namespace {

// Discovery is off here, so these cases exercise only the HTTP routes; the sandbox test below
// writes its own [onvif] section with discovery_port = 0 instead.
const std::string kOnvifConfig = "[onvif]\ndiscovery = false\n";

// Wraps a Body element in a SOAP 1.2 envelope; the front dispatches on that Body element, which is
// why the same envelope can be posted to any of its paths.
std::string soap(const std::string& body) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// A device call that needs no PTZ state and, as the first test expects, is answered 200 without
// credentials, so it serves as the plain request each refusal case varies.
const std::string kTime =
    soap("<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
// The SOAP 1.2 media type with a charset parameter, as ONVIF clients send it.
constexpr const char* kSoapType = "application/soap+xml; charset=utf-8";

TEST(ServeOnvif, SoapIsServedOnTheSameServerUnderItsRules) {
    ServedDomes served({}, kOnvifConfig);
    auto client = served.client();

    const auto time = client.Post("/onvif/device_service", {}, kTime, kSoapType);
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(time->status, 200);
    EXPECT_NE(time->body.find("GetSystemDateAndTimeResponse"), std::string::npos) << time->body;
    // rfind with position 0 is a starts-with check, so a charset parameter after the media type
    // still passes.
    EXPECT_EQ(time->get_header_value("Content-Type").rfind("application/soap+xml", 0), 0u);
    // SOAP answers must carry the same hardening header as the API's answers.
    EXPECT_EQ(time->get_header_value("X-Content-Type-Options"), "nosniff");

    // Dispatch is on the Body, whatever the path of the three.
    const auto onPtz = client.Post("/onvif/ptz_service", {}, kTime, kSoapType);
    // The same time request posted to the PTZ path still gets an answer.
    ASSERT_TRUE(onPtz);
    EXPECT_EQ(onPtz->status, 200);

    struct Case {
        const char* what;
        std::string method;
        std::string path;
        http_client::Headers headers;
        std::string body;
        int status;
    };
    // Padding inside the SOAP keeps it well-formed: only the size is wrong.
    const std::string oversized =
        soap("<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>" +
             std::string(std::size_t{20} * 1024, ' '));
    // Each case changes one thing from the working request, so the status names the rule that
    // refused it: 20 KiB of padding gives 413, a 9000-byte header gives 431, and a foreign Host,
    // Origin or forwarded client gives 403.
    const Case cases[] = {
        {"a body beyond what the server reads", "POST", "/onvif/device_service", {}, oversized, 413},
        {"a Host of another name without a token", "POST", "/onvif/device_service",
         {{"Host", "camera.example:80"}}, kTime, 403},
        {"a page of another origin", "POST", "/onvif/device_service",
         {{"Origin", "http://elsewhere.example"}}, kTime, 403},
        {"GET", "GET", "/onvif/device_service", {}, "", 405},
        {"a path beside the three", "POST", "/onvif/events_service", {}, kTime, 404},
        {"a Host of another name", "POST", "/onvif/ptz_service", {{"Host", "evil.test"}}, kTime, 403},
        {"headers beyond what the server reads", "POST", "/onvif/device_service",
         {{"X-Big", std::string(9000, 'b')}}, kTime, 431},
        {"a proxy's client without credentials", "POST", "/onvif/device_service",
         {{"X-Forwarded-For", "198.51.100.7"}}, kTime, 403},
    };
    for (const Case& c : cases) {
        // A new client for each case, so no case depends on a connection that an earlier refusal
        // may have closed.
        auto fresh = served.client();
        const auto answer = c.method == "GET" ? fresh.Get(c.path, c.headers)
                                              : fresh.Post(c.path, c.headers, c.body, kSoapType);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error();
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
        // Refused by the bridge's HTTP layer or by the service, an ONVIF client reads a fault.
        EXPECT_EQ(answer->get_header_value("Content-Type").rfind("application/soap+xml", 0), 0u)
            << c.what;
        // Matching ":Fault>" accepts any namespace prefix the fault is written with, opening or
        // closing tag alike.
        EXPECT_NE(answer->body.find(":Fault>"), std::string::npos) << c.what << ": " << answer->body;
    }
}

TEST(ServeOnvif, AFullBridgeStillTakesAnOnvifStop) {
    // A cap of four connections, which the idle clients below fill.
    ServedDomes served({}, "[limits]\nconnections = 4\n" + kOnvifConfig);
    std::vector<std::unique_ptr<RawClient>> idle;
    // Four raw connections that send nothing hold every slot.
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(served.port));

    auto asking = served.client();
    const auto time = asking.Post("/onvif/device_service", {}, kTime, kSoapType);
    ASSERT_TRUE(time) << time.error();
    // An ordinary request on a full bridge is turned away with 503.
    EXPECT_EQ(time->status, 503);

    auto stopping = served.client();
    const auto stop = stopping.Post(
        "/onvif/ptz_service", {},
        soap("<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1</ProfileToken></Stop>"),
        kSoapType);
    ASSERT_TRUE(stop) << stop.error();
    // A Stop for dome 1 is still served while every slot is taken.
    EXPECT_EQ(stop->status, 200) << stop->body;
    EXPECT_NE(stop->body.find("StopResponse"), std::string::npos) << stop->body;
}

// The address families the shipped unit allows, as its RestrictAddressFamilies= names them.
[[maybe_unused]] std::string unit_families() {
    // Reads the unit file shipped in the source tree; if the file is missing, the loop finds
    // nothing.
    std::ifstream unit(std::string(VESK_SOURCE_DIR) + "/examples/serve/vesk-serve.service");
    const std::string key = "RestrictAddressFamilies=";
    for (std::string line; std::getline(unit, line);) {
        // Only the first matching line is used, and the key itself is cut off.
        if (line.starts_with(key)) return line.substr(key.size());
    }
    // An empty result fails the AF_INET assertion in the test below.
    return "";
}

// A directed WS-Discovery probe to 127.0.0.1:port; the answer, or empty after a generous bound.
[[maybe_unused]] std::string probe(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // A minimal Probe that carries only a MessageID header.
    const std::string message =
        "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Header>"
        "<MessageID xmlns=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
        "urn:uuid:0f0e0d0c-0b0a-4908-8706-050403020100</MessageID></Header><Body>"
        "<Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"/></Body></Envelope>";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::string answer;
    // The probe counts as sent only if the whole datagram went out.
    if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(message.size())) {
        pollfd ready{fd, POLLIN, 0};
        // Waits up to 10000 ms for one datagram and reads at most 8192 bytes of it.
        if (::poll(&ready, 1, 10000) == 1) {
            char buffer[8192];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) answer.assign(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    // Empty when the socket, the send or the wait fails.
    return answer;
}

// Under the shipped unit's address families, and under those of a unit that forbids netlink,
// the bridge lists the interfaces, reports a hardware address that is not zero and answers
// discovery, and says so at start-up.
TEST(ServeOnvif, UnderTheUnitsSandboxDiscoveryAnswersAndTheDeviceHasAHardwareAddress) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the address-family filter is written for x86-64";
#else
    const std::string families = unit_families();
    ASSERT_NE(families.find("AF_INET"), std::string::npos) << "no RestrictAddressFamilies in the unit";
    // The unit's own families first, then a set without AF_NETLINK, so interface listing is
    // checked with netlink both allowed and forbidden.
    for (const std::string& allowed : {families, std::string("AF_INET AF_INET6 AF_UNIX")}) {
        SCOPED_TRACE(allowed);
        // Port 0 lets the bridge pick a free UDP port, which it prints and the regex below reads
        // back.
        ServedDomes served({}, "[onvif]\ndiscovery_port = 0\n", "127.0.0.1:0",
                           {VESK_ADDRESS_FAMILY_JAIL, allowed});
        ASSERT_TRUE(served.bridge->wait_for_output([](const std::string& out) {
            return out.find("onvif discovery on udp port") != std::string::npos;
        })) << served.bridge->out() << served.bridge->err();
        const std::string out = served.bridge->out();
        // No "cannot list" line means the interfaces were listed under that filter.
        EXPECT_EQ(out.find("cannot list"), std::string::npos) << out;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(onvif discovery on udp port (\d+))")));
        const std::string found = probe(std::stoi(match[1]));
        EXPECT_NE(found.find("ProbeMatch"), std::string::npos) << found;

        auto client = served.client();
        const auto interfaces = client.Post(
            "/onvif/device_service", {},
            soap("<GetNetworkInterfaces xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"), kSoapType);
        ASSERT_TRUE(interfaces) << interfaces.error();
        std::smatch mac;
        ASSERT_TRUE(std::regex_search(interfaces->body, mac,
                                      std::regex("<tt:HwAddress>([0-9a-f:]+)</tt:HwAddress>")))
            << interfaces->body;
        // A MAC written as six two-digit hex groups with five colons is 6 × 2 + 5 = 17 characters.
        EXPECT_EQ(mac[1].str().size(), 17u) << mac[1];
        // An all-zero address would mean no real hardware address was found.
        EXPECT_NE(mac[1], "00:00:00:00:00:00");
    }
#endif
}

}  // namespace
}  // namespace vesk::test
