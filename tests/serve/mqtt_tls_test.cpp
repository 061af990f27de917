// `vesk serve` to a broker over TLS, with a certificate authority and a broker certificate this
// test makes (openssl): the bridge connects when the broker's certificate chains to the
// configured authority and names the host it dialled, and otherwise says why it cannot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "mqtt_broker.h"
#include "serve_harness.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// Runs a command of the test's own, made of the test's own paths.
void run_command(const std::string& command) {
    // NOLINTNEXTLINE(cert-env33-c)
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
}

// A certificate authority, a broker certificate it signed for 127.0.0.1 only, and an
// authority the broker has never heard of.
void make_certificates(const std::filesystem::path& dir) {
    const std::string d = dir.string() + "/";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    ASSERT_NO_FATAL_FAILURE(run_command("openssl req -x509" + key + " -keyout " + d + "ca.key -out " +
                                d + "ca.crt -days 2 -subj /CN=vesk-test-ca"));
    ASSERT_NO_FATAL_FAILURE(run_command("openssl req -x509" + key + " -keyout " + d + "other.key -out " +
                                d + "other.crt -days 2 -subj /CN=vesk-other-ca"));
    std::ofstream(dir / "names") << "subjectAltName=IP:127.0.0.1\n";
    ASSERT_NO_FATAL_FAILURE(run_command("openssl req" + key + " -keyout " + d + "broker.key -out " + d +
                                "broker.csr -subj /CN=vesk-test-broker"));
    ASSERT_NO_FATAL_FAILURE(run_command("openssl x509 -req -in " + d + "broker.csr -CA " + d +
                                "ca.crt -CAkey " + d + "ca.key -CAcreateserial -days 2 -out " +
                                d + "broker.crt -extfile " + d + "names"));
}

TEST(MqttTls, TheBridgeConnectsOnlyToABrokerWhoseCertificateChecksOut) {
    TempWorkdir folder;
    ASSERT_NO_FATAL_FAILURE(make_certificates(folder.path()));
    const std::string d = folder.path().string() + "/";
    const int tlsPort = free_port();
    // The plain listener is the observer's; the bridges come to the TLS one.
    Broker broker(folder.path(), "tls",
                  "allow_anonymous true\nlistener " + std::to_string(tlsPort) +
                      " 127.0.0.1\ncafile " + d + "ca.crt\ncertfile " + d +
                      "broker.crt\nkeyfile " + d + "broker.key\n");
    TestClient observer(broker.port(), "observer");
    ASSERT_TRUE(observer.connected());
    observer.subscribe("vesk/#");

    struct Case {
        std::string site;
        std::string host;  // the bridge dials this name
        std::string caFile;
        std::string said;  // empty: it connects
    };
    const Case cases[] = {
        {"trusted", "127.0.0.1", "ca.crt", ""},
        {"stranger", "127.0.0.1", "other.crt", "not signed by a trusted authority"},
        {"misnamed", "localhost", "ca.crt", "not made out for localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        ServedDomes served({}, "[mqtt]\nbroker = \"mqtts://" + c.host + ":" +
                                   std::to_string(tlsPort) + "\"\nsite = \"" + c.site +
                                   "\"\nca_file = \"" + d + c.caFile + "\"\n");
        const std::string availability = "vesk/" + c.site + "/availability";
        if (c.said.empty()) {
            EXPECT_TRUE(observer.wait_for(availability, "online", 60s)) << served.bridge->out();
            EXPECT_TRUE(served.bridge->wait_for_text("mqtt: connected", 30s)) << served.bridge->out();
            continue;
        }
        EXPECT_TRUE(served.bridge->wait_for_text(c.said, 60s)) << served.bridge->out();
        EXPECT_NE(served.bridge->out().find("cannot connect to mqtts://" + c.host), std::string::npos)
            << served.bridge->out();
        // The handshake is over and refused: the site never came online.
        for (const Message& m : observer.messages()) {
            EXPECT_FALSE(m.topic.starts_with("vesk/" + c.site + "/")) << m.topic;
        }
    }
}

}  // namespace
}  // namespace vesk::test
