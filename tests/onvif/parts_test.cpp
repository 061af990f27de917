// The front's small parts: XML Schema times, the users file, and WS-Discovery's messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "onvif_fixture.h"
#include "support/temp_workdir.h"
#include "tools/serve/serve_config.h"
#include "tools/onvif/credentials.h"
#include "tools/onvif/discovery_messages.h"
#include "tools/onvif/discovery_responder.h"
#include "tools/onvif/soap_names.h"
#include "tools/onvif/xml_time.h"

namespace vesk::tool::onvif::test {
namespace {

// Each case pairs a duration text with its milliseconds, or -1 where parse_duration refuses it.
// The table shows that sub-millisecond fractions truncate (PT0.0001S → 0), that minutes may not
// carry fractions, that month, year and sign parts are refused, and that P1D is taken but P2D is
// not.
TEST(XmlTime, Durations) {
    struct Case {
        std::string text;
        long long ms;  // -1: refused
    };
    for (const Case& c : std::vector<Case>{{"PT1S", 1000}, {"PT1.5S", 1500}, {"PT0.05S", 50},
                                           {"PT2M", 120000}, {"PT1H", 3600000}, {"P1D", 86400000},
                                           {"P0DT0H0M2.25S", 2250}, {"PT1M0.125S", 60125},
                                           {"PT0.0001S", 0}, {"PT", -1}, {"P", -1}, {"1S", -1},
                                           {"PT1.5M", -1}, {"P1M", -1}, {"P1Y", -1}, {"-PT1S", -1},
                                           {"PT1S2M", -1}, {"PT1SS", -1}, {"P2D", -1}, {"PT.5S", -1},
                                           {"P1DT", -1}, {"PT99999999999S", -1}}) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_duration(c.text);
        // Mapping a refusal to -1 lets a single comparison cover both accepted and refused texts.
        EXPECT_EQ(parsed ? parsed->count() : -1, c.ms);
    }
    // Trailing zeros of the fraction are dropped, and the fraction is left out for whole seconds:
    // 200 ms → PT0.2S, 1250 ms → PT1.25S, 5000 ms → PT5S.
    EXPECT_EQ(format_duration(std::chrono::milliseconds(200)), "PT0.2S");
    EXPECT_EQ(format_duration(std::chrono::milliseconds(1250)), "PT1.25S");
    EXPECT_EQ(format_duration(std::chrono::milliseconds(5000)), "PT5S");
}

TEST(XmlTime, DateTimesRoundTrip) {
    // The -01:00 offset is added to reach UTC: 23:59:59.5 at -01:00 is 00:59:59.5 the next day,
    // crossing from February 28 to March 1. The output is always in Z with three fraction digits.
    const auto when = parse_date_time("2026-02-28T23:59:59.5-01:00");
    ASSERT_TRUE(when);
    EXPECT_EQ(format_date_time(*when), "2026-03-01T00:59:59.500Z");
}

TEST(Credentials, TheUsersFile) {
    // Comment and blank lines are skipped and a CRLF ending is accepted. The line splits at the
    // first colon, so "admin:pa:ss" gives the password "pa:ss".
    const Credentials users = Credentials::parse("# users\n\nadmin:pa:ss\r\nviewer:x\n", "users");
    EXPECT_EQ(users.password_of("admin"), "pa:ss");
    EXPECT_EQ(users.password_of("viewer"), "x");
    EXPECT_FALSE(users.password_of("root"));
    // Refused in order: no text, only comments, no colon, empty user, empty password, a space in
    // the user, and a duplicated user.
    for (const char* bad : {"", "# none\n", "admin\n", ":x\n", "admin:\n", "a b:c\n", "a:1\na:2\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Credentials::parse(bad, "users"), CredentialsError);
    }
    // A duplicated user must be refused without its password text showing in the error message.
    try {
        Credentials::parse("admin:hunter2\nadmin:hunter3\n", "users");
    } catch (const CredentialsError& e) {
        EXPECT_EQ(std::string(e.what()).find("hunter"), std::string::npos);
    }
}

// What the npm onvif client sends, unprefixed.
std::string probe(const std::string& types, const std::string& scopes) {
    // The Probe's Types and Scopes are spliced in raw, so a case can leave them out, send them
    // empty or fill them. The MessageID is what the reply's RelatesTo must echo.
    return "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
           "<Header><wsa:MessageID xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">urn:uuid:abc</wsa:MessageID></Header>"
           "<Body><Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">" + types + scopes +
           "</Probe></Body></Envelope>";
}

TEST(Discovery, ProbesOfTheDevicesTypesAndScopesAreAnsweredWithOneMatch) {
    const std::vector<std::string> scopes = {"onvif://www.onvif.org/type/ptz",
                                             "onvif://www.onvif.org/name/vesk%20serve"};
    struct Case {
        std::string types;
        std::string scopes;
        bool answered;
    };
    // Types match by local name whatever the prefix (x:NetworkVideoTransmitter is answered), and
    // absent or empty Types and Scopes are answered. A scope matches on whole path segments:
    // .../type matches .../type/ptz, but .../type/pt does not.
    for (const Case& c : std::vector<Case>{
             {"<Types>dn:NetworkVideoTransmitter</Types>", "<Scopes />", true},
             {"", "", true},
             {"<Types>x:NetworkVideoTransmitter tds:Device</Types>", "", true},
             {"<Types>dn:Printer</Types>", "", false},
             {"", "<Scopes>onvif://www.onvif.org/type</Scopes>", true},
             {"", "<Scopes>onvif://www.onvif.org/type/pt</Scopes>", false},
             {"", "<Scopes>onvif://www.onvif.org/name/vesk%20serve onvif://www.onvif.org/type/ptz</Scopes>", true},
         }) {
        SCOPED_TRACE(c.types + c.scopes);
        EXPECT_EQ(matching_probe(probe(c.types, c.scopes), scopes).has_value(), c.answered);
    }
    // Text that is not XML yields no request at all.
    EXPECT_FALSE(matching_probe("<not xml", scopes));

    const auto request = matching_probe(probe("", ""), scopes);
    ASSERT_TRUE(request);
    // Address, scopes, XAddrs and the instance id; 77 must come back as AppSequence's InstanceId,
    // and the 5 passed to probe_matches as its MessageNumber.
    DiscoveredDevice device{"urn:uuid:1-2", scopes, "http://192.0.2.1:8080/onvif/device_service", 77};
    const auto reply = parse_xml(probe_matches(device, *request, 5, "urn:uuid:reply")).root;
    ASSERT_TRUE(reply);
    const XmlElement* header = reply->child(ns::kSoap12, "Header");
    EXPECT_EQ(header->child(ns::kAddressing, "RelatesTo")->trimmed_text(), "urn:uuid:abc");
    const XmlElement* sequence = header->child(ns::kDiscovery, "AppSequence");
    EXPECT_EQ(sequence->attribute("InstanceId"), "77");
    EXPECT_EQ(sequence->attribute("MessageNumber"), "5");
    const XmlElement* matches = reply->child(ns::kSoap12, "Body")->child(ns::kDiscovery, "ProbeMatches");
    // Exactly one ProbeMatch is expected for the device.
    ASSERT_EQ(matches->children.size(), 1u);
    const XmlElement& match = matches->children[0];
    EXPECT_EQ(match.child(ns::kDiscovery, "XAddrs")->trimmed_text(), device.xaddrs);
    EXPECT_EQ(match.child(ns::kDiscovery, "Types")->trimmed_text(), "dn:NetworkVideoTransmitter tds:Device");
    EXPECT_NE(hello(device, 1, "urn:uuid:h").find("<wsdd:Hello>"), std::string::npos);
    EXPECT_NE(bye(device, 2, "urn:uuid:b").find("<wsdd:Bye>"), std::string::npos);
}

// A UDP socket on loopback that sends probes to the responder and counts its replies.
class Prober {
public:
    // The socket is never bound, so the first sendto gives it an ephemeral port, and the
    // responder's replies come back there.
    explicit Prober(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
    }
    ~Prober() { ::close(fd_); }
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;

    // A UDP send whose result is dropped; any loss shows up as a shortfall in replies.
    void send(const std::string& message) {
        (void)::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                       sizeof to_);
    }
    // Counts the replies until count have come or the bound has passed.
    int replies(int count, std::chrono::milliseconds bound) {
        // got_ accumulates across calls, so count is a running total of all replies so far, not
        // the number wanted from this call. The loop also ends when the time runs out or when poll
        // reports an error.
        const auto end = std::chrono::steady_clock::now() + bound;
        while (got_ < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
            // 64 KiB holds any UDP payload; each datagram counts as one reply, whatever it holds.
            char buffer[65536];
            if (::recv(fd_, buffer, sizeof buffer, 0) > 0) ++got_;
        }
        return got_;
    }

private:
    int fd_;
    sockaddr_in to_{};
    int got_ = 0;
};

TEST(Discovery, RepliesAreCappedPerSecondOnTheRespondersClock) {
    ManualClock clock;
    DiscoverySetup setup;
    setup.bindHost = "127.0.0.1";
    // Port 0 lets the system choose the port; start returns the port actually bound.
    setup.port = 0;
    setup.httpPort = 8080;
    setup.address = "urn:uuid:1-2";
    setup.scopes = {"onvif://www.onvif.org/type/ptz"};
    setup.mostRepliesPerSecond = 3;
    // The responder's rate limit reads this ManualClock, so only advance() moves it into a new
    // second, and real time does not.
    setup.clock = &clock;
    DiscoveryResponder responder(setup);
    const int port = responder.start();
    ASSERT_GT(port, 0);
    Prober prober(port);
    for (int i = 0; i < 5; ++i) prober.send(probe("", ""));
    // Five probes arrive within one second of the clock, but at most three are answered.
    EXPECT_EQ(prober.replies(3, std::chrono::seconds(10)), 3);
    // Waiting a further 500 ms shows that no fourth reply comes while the clock stands still.
    EXPECT_EQ(prober.replies(4, std::chrono::milliseconds(500)), 3);  // the cap holds while the clock stands
    // At 999 ms the clock is still inside the same second, so one more probe is still capped.
    ASSERT_TRUE(clock.advance(std::chrono::milliseconds(999)));
    prober.send(probe("", ""));
    EXPECT_EQ(prober.replies(4, std::chrono::milliseconds(500)), 3);  // still the same second
    ASSERT_TRUE(clock.advance(std::chrono::milliseconds(1)));
    // At 1000 ms a new second opens and allows three more replies: four probes give 3 + 3 = 6 in
    // total, and the last check confirms no seventh.
    for (int i = 0; i < 4; ++i) prober.send(probe("", ""));
    EXPECT_EQ(prober.replies(6, std::chrono::seconds(10)), 6);
    EXPECT_EQ(prober.replies(7, std::chrono::milliseconds(500)), 6);
}

}  // namespace
}  // namespace vesk::tool::onvif::test

namespace vesk::tool::onvif::test {
namespace {

// The [onvif] section as `vesk serve` reads and checks it.
serve::ServeConfig config_from(const std::string& text) {
    // The text is written as serve.toml with a [[line]] appended that gives domes 1 and 2.
    // check_config then runs the cross-checks, such as whether a dome exists, that
    // load_config_file alone does not run.
    const vesk::test::TempWorkdir dir(false);
    {
        std::ofstream out(dir.path() / "serve.toml");
        out << text << "\n[[line]]\ndevice = \"/dev/null\"\ndomes = [1, 2]\n";
    }
    serve::ServeConfig config;
    serve::load_config_file((dir.path() / "serve.toml").string(), config);
    serve::check_config(config);
    return config;
}

TEST(OnvifConfig, TheSectionTurnsTheFrontOnWithItsSettings) {
    // Without an [onvif] section the front stays off.
    EXPECT_FALSE(config_from("").onvif.enabled);
    // Listening off loopback is allowed here because a users_file is given. The settings left out
    // show their defaults: height 1080, the presets file name, 8 unnamed presets, a 30 s move
    // bound and no auxiliary commands.
    const serve::ServeConfig config = config_from(
        "listen = \"0.0.0.0:8080\"\n[onvif]\nusers_file = \"/etc/vesk/onvif-users\"\nhome_preset = 7\n"
        "discovery = false\n[onvif.stream_uri]\n\"2\" = \"rtsp://192.0.2.3/ch2\"\n[onvif.video]\nwidth = 704\n");
    const OnvifSettings& s = config.onvif;
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.usersFile, "/etc/vesk/onvif-users");
    EXPECT_EQ(s.homePreset, 7);
    EXPECT_FALSE(s.discovery);
    EXPECT_EQ(s.streamUris.at("2"), "rtsp://192.0.2.3/ch2");
    EXPECT_EQ(s.video.width, 704);
    EXPECT_EQ(s.video.height, 1080);
    EXPECT_EQ(std::filesystem::path(s.presetsFile).filename(), "onvif-presets.tsv");
    EXPECT_EQ(s.unnamedPresets, 8);
    EXPECT_EQ(s.moveUntilStop, std::chrono::seconds(30));
    EXPECT_TRUE(s.auxCommands.empty());
    // A whole number written as a float is taken, as everywhere in the config.
    EXPECT_EQ(config_from("[onvif]\nhome_preset = 9.0\n").onvif.homePreset, 9);
}

// Aux keys are "Type|Value" strings mapped to aux numbers under each dome's key.
TEST(OnvifConfig, AuxiliaryCommandsPresetsAndTheMoveUntilStopAreSetPerDome) {
    const OnvifSettings s = config_from(
        "[onvif]\nunnamed_presets = 12\nmove_until_stop_s = 45\n"
        "[onvif.aux.\"1\"]\n\"tt:Wiper|On\" = 5\n\"tt:Wiper|Off\" = 6\n"
        "[onvif.aux.\"2\"]\n\"tt:IRLamp|Auto\" = 11\n").onvif;
    EXPECT_EQ(s.unnamedPresets, 12);
    EXPECT_EQ(s.moveUntilStop, std::chrono::seconds(45));
    const std::map<std::string, std::map<std::string, int>> aux = {
        {"1", {{"tt:Wiper|On", 5}, {"tt:Wiper|Off", 6}}}, {"2", {{"tt:IRLamp|Auto", 11}}}};
    EXPECT_EQ(s.auxCommands, aux);
}

// Each text must fail the load or the checks: numbers from 256 up for presets and aux, dome keys
// that are not among 1 and 2, URIs that are not RTSP or that hold a space, a zero move bound, a
// string given where a bool is expected, and an aux entry that is a number rather than a table.
TEST(OnvifConfig, WhatCannotRunIsRefused) {
    for (const char* bad : {
             "listen = \"0.0.0.0:8080\"\n[onvif]\n",                      // no users off loopback
             "[onvif]\nusers = \"x\"\n",                                   // unknown setting
             "[onvif]\nhome_preset = 256\n",
             "[onvif.stream_uri]\n\"1\" = \"http://192.0.2.3/\"\n",       // not RTSP
             "[onvif.stream_uri]\n\"1\" = \"rtsp://a b\"\n",
             "[onvif.stream_uri]\n\"9\" = \"rtsp://192.0.2.3/\"\n",       // no such dome
             "[onvif]\nenabled = \"yes\"\n",
             "[onvif.aux.\"9\"]\n\"tt:Wiper|On\" = 1\n",            // no such dome
             "[onvif.aux.\"1\"]\n\"tt:Wiper|On\" = 256\n",
             "[onvif.aux.\"1\"]\n\"tt:Wiper On\" = 1\n",
             "[onvif.aux]\n\"1\" = 3\n",
             "[onvif]\nmove_until_stop_s = 0\n",
             "[onvif]\nunnamed_presets = 256\n",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(config_from(bad), serve::ConfigError);
    }
}

TEST(OnvifConfig, NumbersThatAreNotWholeAreRefusedWithTheirLine) {
    for (const char* bad : {"[onvif]\nhome_preset = nan\n", "[onvif]\nauth_window_s = inf\n",
                            "[onvif]\ndiscovery_port = 3702.5\n",
                            "[onvif.video]\nframe_rate = -inf\n"}) {
        SCOPED_TRACE(bad);
        try {
            config_from(bad);
            ADD_FAILURE() << "accepted";
        } catch (const serve::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("(line 2): expected a whole number"),
                      std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace vesk::tool::onvif::test
