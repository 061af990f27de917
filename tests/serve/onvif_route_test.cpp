// The ONVIF front as routes of the bridge's HTTP server: SOAP goes through the same screen,
// body cap and answer headers as the API.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "raw_client.h"
#include "serve_harness.h"

namespace vesk::test {
namespace {

const std::string kOnvifConfig = "[onvif]\ndiscovery = false\n";

std::string soap(const std::string& body) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + body +
           "</s:Body></s:Envelope>";
}

const std::string kTime =
    soap("<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
constexpr const char* kSoapType = "application/soap+xml; charset=utf-8";

TEST(ServeOnvif, SoapIsServedOnTheSameServerUnderItsRules) {
    ServedDomes served({}, kOnvifConfig);
    auto client = served.client();

    const auto time = client.Post("/onvif/device_service", {}, kTime, kSoapType);
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(time->status, 200);
    EXPECT_NE(time->body.find("GetSystemDateAndTimeResponse"), std::string::npos) << time->body;
    EXPECT_EQ(time->get_header_value("Content-Type").rfind("application/soap+xml", 0), 0u);
    EXPECT_EQ(time->get_header_value("X-Content-Type-Options"), "nosniff");

    // Dispatch is on the Body, whatever the path of the three.
    const auto onPtz = client.Post("/onvif/ptz_service", {}, kTime, kSoapType);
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
        auto fresh = served.client();
        const auto answer = c.method == "GET" ? fresh.Get(c.path, c.headers)
                                              : fresh.Post(c.path, c.headers, c.body, kSoapType);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error();
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
        // Refused by the bridge's HTTP layer or by the service, an ONVIF client reads a fault.
        EXPECT_EQ(answer->get_header_value("Content-Type").rfind("application/soap+xml", 0), 0u)
            << c.what;
        EXPECT_NE(answer->body.find(":Fault>"), std::string::npos) << c.what << ": " << answer->body;
    }
}

TEST(ServeOnvif, AFullBridgeStillTakesAnOnvifStop) {
    ServedDomes served({}, "[limits]\nconnections = 4\n" + kOnvifConfig);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(served.port));

    auto asking = served.client();
    const auto time = asking.Post("/onvif/device_service", {}, kTime, kSoapType);
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(time->status, 503);

    auto stopping = served.client();
    const auto stop = stopping.Post(
        "/onvif/ptz_service", {},
        soap("<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1</ProfileToken></Stop>"),
        kSoapType);
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ(stop->status, 200) << stop->body;
    EXPECT_NE(stop->body.find("StopResponse"), std::string::npos) << stop->body;
}

}  // namespace
}  // namespace vesk::test
