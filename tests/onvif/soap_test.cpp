// The SOAP side of the front: dispatch on the Body's first child whatever its form, faults
// with their codes and HTTP statuses, the XML limits, and addresses built from Host.
#include "onvif_fixture.h"
#include "tools/onvif/soap_names.h"

namespace vesk::tool::onvif::test {
namespace {

// The PTZ namespace both builds the requests and checks the responses through is(), so every PTZ
// assertion below rests on this one string.
constexpr const char* kPtzNs = "http://www.onvif.org/ver20/ptz/wsdl";
// The schema namespace holds PanTilt inside a request's Velocity and the configuration blocks
// inside a GetProfiles answer.
constexpr const char* kSchemaNs = "http://www.onvif.org/ver10/schema";

class SoapTest : public OnvifTest {
protected:
    // Each case starts the fixture's service before its body runs, so post() and send() reach a
    // running front and domes_ lists what reached the dome.
    void SetUp() override { start(); }
};

// The three bodies differ in prefixes, child order, an unknown child, padding around the token and
// an extra attribute, yet each must give the same single move.
TEST_F(SoapTest, EveryFormOfTheSameRequestMovesTheSameWay) {
    const std::string ptz = kPtzNs;
    const std::string tt = kSchemaNs;
    const std::vector<std::string> forms = {
        // Default namespace, children in the schema's order.
        "<ContinuousMove xmlns=\"" + ptz + "\"><ProfileToken>profile_2.3</ProfileToken><Velocity>"
        "<PanTilt xmlns=\"" + tt + "\" x=\"0.25\" y=\"-0.5\"/></Velocity><Timeout>PT2S</Timeout></ContinuousMove>",
        // Prefixed, children in another order, an unknown child.
        "<tptz:ContinuousMove xmlns:tptz=\"" + ptz + "\" xmlns:tt=\"" + tt + "\"><tptz:Timeout>PT2S</tptz:Timeout>"
        "<tptz:Extra><tt:Whatever/></tptz:Extra><tptz:Velocity><tt:PanTilt y=\"-0.5\" x=\"0.25\"/></tptz:Velocity>"
        "<tptz:ProfileToken> profile_2.3 </tptz:ProfileToken></tptz:ContinuousMove>",
        // ns0: as Python's zeep writes it.
        "<ns0:ContinuousMove xmlns:ns0=\"" + ptz + "\"><ns0:ProfileToken>profile_2.3</ns0:ProfileToken>"
        "<ns0:Velocity><ns1:PanTilt xmlns:ns1=\"" + tt + "\" x=\"0.25\" y=\"-0.5\" "
        "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace\"/></ns0:Velocity>"
        "<ns0:Timeout>PT2S</ns0:Timeout></ns0:ContinuousMove>",
    };
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        // Clearing before each form makes the check for exactly one move count only this form's
        // move.
        domes_.moves.clear();
        // Sending to the device URL rather than the PTZ one shows that the Body's element, not the
        // path, picks the operation.
        const Answer answer = post(form, {}, {}, "/onvif/device_service");  // the URL does not matter
        ASSERT_EQ(answer.status, 200) << answer.body;
        ASSERT_TRUE(answer.operation()->is(kPtzNs, "ContinuousMoveResponse"));
        ASSERT_EQ(domes_.moves.size(), 1u);
        // Worked: profile_2.3 becomes key 2.3, and in the second form the spaces around the token
        // are trimmed before that.
        EXPECT_EQ(domes_.moves[0].key, "2.3");
        EXPECT_EQ(domes_.moves[0].velocity.pan, 0.25);
        EXPECT_EQ(domes_.moves[0].velocity.tilt, -0.5);
        // Only PanTilt is sent, so zoom stays unset rather than becoming zero.
        EXPECT_FALSE(domes_.moves[0].velocity.zoom.has_value());
        // PT2S is an ISO 8601 duration of two seconds, so the lease is 2000 ms.
        EXPECT_EQ(domes_.moves[0].lease, std::chrono::milliseconds(2000));
    }
}

TEST_F(SoapTest, StopIsFoundByItsNamespaceNotTheUrl) {
    // Stop in the PTZ namespace sent to the media URL is PTZ's Stop; an unknown namespace's
    // Stop is no operation of this device.
    Answer answer = post("<Stop xmlns=\"" + std::string(kPtzNs) + "\"><ProfileToken>profile_1</ProfileToken></Stop>",
                         {}, {}, "/onvif/media_service");
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(domes_.stops.size(), 1u);
    // The deviceIO namespace names no operation of this device, so the answer is a Receiver fault
    // with 500, not a Sender fault, and the stop count stays at one.
    answer = post("<Stop xmlns=\"http://www.onvif.org/ver10/deviceIO/wsdl\"/>");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.fault_codes(), (std::vector<std::string>{"s:Receiver", "ter:ActionNotSupported"}));
    EXPECT_NE(answer.fault_reason().find("not implemented"), std::string::npos);
    EXPECT_EQ(domes_.stops.size(), 1u);
}

TEST_F(SoapTest, FaultsCarryTheirCodesStatusesAndDeclaredPrefixes) {
    struct Case {
        std::string body;
        int status;
        std::vector<std::string> codes;
    };
    const std::string ptz = kPtzNs;
    // An unknown or missing profile token gives NoProfile with 400, and preset 256 gives NoToken
    // with 400. AbsoluteMove and GetAudioSources are in namespaces the device knows but are not
    // served, so they give ActionNotSupported with 500.
    const std::vector<Case> cases = {
        {"<GetStatus xmlns=\"" + ptz + "\"><ProfileToken>profile_9</ProfileToken></GetStatus>", 400,
         {"s:Sender", "ter:InvalidArgVal", "ter:NoProfile"}},
        {"<GetStatus xmlns=\"" + ptz + "\"/>", 400, {"s:Sender", "ter:InvalidArgVal", "ter:NoProfile"}},
        {"<GotoPreset xmlns=\"" + ptz + "\"><ProfileToken>profile_1</ProfileToken><PresetToken>256</PresetToken></GotoPreset>",
         400, {"s:Sender", "ter:InvalidArgVal", "ter:NoToken"}},
        {"<AbsoluteMove xmlns=\"" + ptz + "\"/>", 500, {"s:Receiver", "ter:ActionNotSupported"}},
        {"<GetAudioSources xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>", 500,
         {"s:Receiver", "ter:ActionNotSupported"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer answer = post(c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.fault_codes(), c.codes);
        EXPECT_EQ(answer.contentType, "application/soap+xml; charset=utf-8");
        // Each fault declares its own ter and s prefixes, so its codes resolve for a client that
        // reads them through namespaces.
        EXPECT_NE(answer.body.find("xmlns:ter=\"http://www.onvif.org/ver10/error\""), std::string::npos);
        EXPECT_NE(answer.body.find("xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""), std::string::npos);
    }
    // The GotoPreset case with preset 256 must be refused before any preset reaches the dome.
    EXPECT_TRUE(domes_.presets.empty());
}

TEST_F(SoapTest, MalformedOversizedDeepAndDoctypeRequestsAreRefusedAsSenderFaults) {
    http::Request request;
    request.method = "POST";
    request.target = "/onvif/device_service";
    std::string deep;
    // Built in a loop: forty opening tags, then forty closing ones, to a depth the test expects
    // the front to refuse.
    for (int i = 0; i < 40; ++i) deep += "<a>";
    for (int i = 0; i < 40; ++i) deep += "</a>";
    // In order: an Envelope cut off inside Body, a DOCTYPE declaring an entity, forty nested
    // elements, a child of over 70 KiB, and an Envelope in a namespace that is not SOAP.
    const std::vector<std::string> bodies = {
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>",
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]><x>&a;</x>",
        envelope(deep),
        envelope("<x>" + std::string(std::size_t{70} * 1024, 'y') + "</x>"),
        "<Envelope xmlns=\"urn:not-soap\"><Body><GetHostname xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></Body></Envelope>",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 80));
        request.body = body;
        const Answer answer = send(request);
        EXPECT_EQ(answer.status, 400);
        // Only the top code is pinned; the subcodes are left free across the five bodies.
        ASSERT_GE(answer.fault_codes().size(), 2u);
        EXPECT_EQ(answer.fault_codes()[0], "s:Sender");
    }
}

TEST_F(SoapTest, ABodyOfTwoOperationsRunsNeither) {
    const std::string stop =
        "<Stop xmlns=\"" + std::string(kPtzNs) + "\"><ProfileToken>profile_1</ProfileToken></Stop>";
    const std::string preset = "<GotoPreset xmlns=\"" + std::string(kPtzNs) +
                               "\"><ProfileToken>profile_1</ProfileToken><PresetToken>4</PresetToken></GotoPreset>";
    // Both operations are posted in one Body, and the answer must be refused whole: neither Stop
    // nor GotoPreset may run.
    const Answer answer = post(stop + preset);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.fault_codes(), (std::vector<std::string>{"s:Sender", "ter:InvalidArgVal"}));
    // The reason names the count of operations found, here 2.
    EXPECT_NE(answer.fault_reason().find("2 operations"), std::string::npos) << answer.fault_reason();
    EXPECT_TRUE(domes_.stops.empty());
    EXPECT_TRUE(domes_.presets.empty());
}

TEST_F(SoapTest, ASoap11RequestIsAnsweredInSoap11) {
    http::Request request;
    request.method = "POST";
    request.target = "/onvif/ptz_service";
    // A SOAP 1.1 envelope around a valid Stop.
    request.body = "<s11:Envelope xmlns:s11=\"http://schemas.xmlsoap.org/soap/envelope/\"><s11:Body>"
                   "<Stop xmlns=\"" + std::string(kPtzNs) + "\"><ProfileToken>profile_1</ProfileToken></Stop>"
                   "</s11:Body></s11:Envelope>";
    const Answer answer = send(request);
    // The Stop must not run: the answer is a VersionMismatch fault in SOAP 1.1 with status 500.
    EXPECT_EQ(answer.status, 500);
    // rfind at position 0 checks that the content type starts with text/xml and allows any
    // parameters after it.
    EXPECT_EQ(answer.contentType.rfind("text/xml", 0), 0u);
    ASSERT_TRUE(answer.envelope);
    EXPECT_TRUE(answer.envelope->is(ns::kSoap11, "Envelope"));
    const XmlElement* fault = answer.envelope->child(ns::kSoap11, "Body")->child(ns::kSoap11, "Fault");
    ASSERT_NE(fault, nullptr) << answer.body;
    EXPECT_EQ(fault->child_named("faultcode")->trimmed_text(), "s11:VersionMismatch");
    // The 1.1 Header carries a SOAP 1.2 Upgrade element, so the client learns which version the
    // device speaks.
    const XmlElement* upgrade = answer.envelope->child(ns::kSoap11, "Header")->child(ns::kSoap12, "Upgrade");
    ASSERT_NE(upgrade, nullptr) << answer.body;
    EXPECT_TRUE(domes_.stops.empty());
}

TEST_F(SoapTest, AddressesAreBuiltFromTheRequestsHost) {
    Answer answer = post("<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><IncludeCapability>false</IncludeCapability></GetServices>",
                         {}, {{"Host", "10.1.2.3:8181"}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("<tds:XAddr>http://10.1.2.3:8181/onvif/ptz_service</tds:XAddr>"), std::string::npos);
    EXPECT_NE(answer.body.find("http://www.onvif.org/ver10/media/wsdl"), std::string::npos);
    EXPECT_EQ(answer.body.find("ver20/media"), std::string::npos);  // no Media2
    // A Host that would break the XML falls back to the listening address.
    answer = post("<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", {},
                  {{"Host", "evil\"><x>"}});
    ASSERT_EQ(answer.status, 200);
    // With the Host refused, the address is built from the listening address, and nothing of the
    // Host appears in the body.
    EXPECT_NE(answer.body.find("http://192.0.2.1:8080/onvif/device_service"), std::string::npos);
    EXPECT_EQ(answer.body.find("evil"), std::string::npos);
}

TEST_F(SoapTest, OnlyPostIsServed) {
    http::Request request;
    request.method = "GET";
    request.target = "/onvif/device_service";
    const Answer answer = send(request);
    // A GET is answered 405, and the Allow header names POST as the only method.
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(http::field_value(answer.headers, "allow"), "POST");
    EXPECT_TRUE(OnvifService::serves("/onvif/ptz_service"));
    // A path that starts with a served one but climbs out through .. is not served.
    EXPECT_FALSE(OnvifService::serves("/onvif/ptz_service/../x"));
}

TEST_F(SoapTest, ProfilesCarryTheBlocksClientsNeed) {
    const Answer answer = post("<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>");
    ASSERT_EQ(answer.status, 200);
    const XmlElement* response = answer.operation();
    // Two profiles are expected, and the second, profile_2.3, is checked block by block.
    ASSERT_EQ(response->children.size(), 2u);
    const XmlElement& second = response->children[1];
    EXPECT_EQ(second.attribute("token"), "profile_2.3");
    const XmlElement* encoder = second.child(kSchemaNs, "VideoEncoderConfiguration");
    ASSERT_NE(encoder, nullptr);
    // Each block is looked up by schema namespace and name, and a missing one is named in the
    // failure message.
    for (const char* block : {"Encoding", "Resolution", "Quality", "RateControl", "H264", "Multicast"}) {
        EXPECT_NE(encoder->child(kSchemaNs, block), nullptr) << block;
    }
    const XmlElement* source = second.child(kSchemaNs, "VideoSourceConfiguration");
    ASSERT_NE(source, nullptr);
    EXPECT_NE(source->child(kSchemaNs, "Bounds"), nullptr);
    // The source token follows the profile's own suffix: profile_2.3 has source_2.3 and, below,
    // ptz_2.3.
    EXPECT_EQ(source->child(kSchemaNs, "SourceToken")->trimmed_text(), "source_2.3");
    const XmlElement* ptz = second.child(kSchemaNs, "PTZConfiguration");
    ASSERT_NE(ptz, nullptr);
    EXPECT_EQ(ptz->attribute("token"), "ptz_2.3");
}

}  // namespace
}  // namespace vesk::tool::onvif::test
