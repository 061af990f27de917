// PTZ operations: a ContinuousMove is a lease with its velocity, Stop's defaults, the faults of
// bad values and tokens, the node and options, the preset names kept by the bridge and the
// auxiliary commands by name.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "onvif_fixture.h"
#include "support/temp_workdir.h"

namespace vesk::tool::onvif::test {
namespace {

// Default-namespace declarations spliced into opening tags, so request bodies need no prefixes.
const std::string kPtz = "xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"";
const std::string kTt = "xmlns=\"http://www.onvif.org/ver10/schema\"";

// Always targets profile_1, that is dome 1; the Timeout element is left out when timeout is empty.
std::string move_request(const std::string& velocity, const std::string& timeout = {}) {
    return "<ContinuousMove " + kPtz + "><ProfileToken>profile_1</ProfileToken><Velocity>" +
           velocity + "</Velocity>" + (timeout.empty() ? "" : "<Timeout>" + timeout + "</Timeout>") +
           "</ContinuousMove>";
}

// Home preset 2, a stream URI only for dome 1, and aux commands for both domes. The presets file
// sits in dir_, so a second start in the same test reads what the first service wrote.
class PtzTest : public OnvifTest {
protected:
    void SetUp() override {
        settings_.homePreset = 2;
        settings_.streamUris["1"] = "rtsp://192.0.2.9/one";
        settings_.auxCommands["1"] = {{"tt:Wiper|On", 3}, {"tt:Wiper|Off", 4}};
        settings_.auxCommands["2.3"] = {{"tt:IRLamp|Auto", 9}};
        start(false, (dir_.path() / "presets.tsv").string());
    }
    vesk::test::TempWorkdir dir_;
};

// With no Timeout the lease is the default move bound, 30000 ms. Given Timeouts become the lease
// as parsed: P0DT0H0M3.125S → 3125. Only values from 0.2 s to 5 s are taken, as the refusal cases
// show.
TEST_F(PtzTest, AMoveIsALeaseOfItsTimeoutOrLastsUntilStop) {
    struct Case {
        std::string timeout;
        long long leaseMs;
    };
    // Without a Timeout the move is held until the client's Stop, within the bound.
    for (const Case& c : std::vector<Case>{{"", 30000}, {"PT1.5S", 1500}, {"PT0.25S", 250},
                                           {"P0DT0H0M3.125S", 3125}, {"PT5S", 5000}}) {
        SCOPED_TRACE(c.timeout);
        // Cleared each round so that every case checks its own single move.
        domes_.moves.clear();
        const Answer answer = post(move_request("<PanTilt " + kTt + " x=\"-1\" y=\"0\"/>", c.timeout));
        ASSERT_EQ(answer.status, 200) << answer.body;
        ASSERT_EQ(domes_.moves.size(), 1u);
        EXPECT_EQ(domes_.moves[0].lease.count(), c.leaseMs);
    }
}

// A missing PanTilt leaves pan and tilt unset, so those axes keep whatever they were doing. An
// explicit 0 is a set value of zero, which stops that axis.
TEST_F(PtzTest, AMissingElementLeavesItsAxesAndAZeroStopsOne) {
    post(move_request("<Zoom " + kTt + " x=\"0.75\"/>"));
    post(move_request("<PanTilt " + kTt + " x=\"0\" y=\"0.5\"/><Zoom " + kTt + " x=\"0\"/>"));
    ASSERT_EQ(domes_.moves.size(), 2u);
    EXPECT_FALSE(domes_.moves[0].velocity.pan);
    EXPECT_FALSE(domes_.moves[0].velocity.tilt);
    EXPECT_EQ(domes_.moves[0].velocity.zoom, 0.75);
    EXPECT_EQ(domes_.moves[1].velocity.pan, 0.0);
    EXPECT_EQ(domes_.moves[1].velocity.tilt, 0.5);
    EXPECT_EQ(domes_.moves[1].velocity.zoom, 0.0);
}

// InvalidVelocity covers values outside [-1, 1], nan, a missing y and hex text. A non-velocity
// space gives SpaceNotSupported. A timeout outside 0.2–5 s, or one that does not parse, gives
// TimeoutNotSupported.
TEST_F(PtzTest, BadVelocitiesTimeoutsAndSpacesAreRefusedAndNothingMoves) {
    struct Case {
        std::string velocity;
        std::string timeout;
        std::string subcode;
    };
    const std::vector<Case> cases = {
        {"<PanTilt " + kTt + " x=\"1.01\" y=\"0\"/>", "", "ter:InvalidVelocity"},
        {"<PanTilt " + kTt + " x=\"0\" y=\"-2\"/>", "", "ter:InvalidVelocity"},
        {"<PanTilt " + kTt + " x=\"nan\" y=\"0\"/>", "", "ter:InvalidVelocity"},
        {"<PanTilt " + kTt + " x=\"0.5\"/>", "", "ter:InvalidVelocity"},
        {"<Zoom " + kTt + " x=\"0x1\"/>", "", "ter:InvalidVelocity"},
        {"<PanTilt " + kTt + " x=\"0.5\" y=\"0\" space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"/>",
         "", "ter:SpaceNotSupported"},
        {"<PanTilt " + kTt + " x=\"0.5\" y=\"0\"/>", "PT5.001S", "ter:TimeoutNotSupported"},
        {"<PanTilt " + kTt + " x=\"0.5\" y=\"0\"/>", "PT0.1S", "ter:TimeoutNotSupported"},
        {"<PanTilt " + kTt + " x=\"0.5\" y=\"0\"/>", "P1M", "ter:TimeoutNotSupported"},
        {"<PanTilt " + kTt + " x=\"0.5\" y=\"0\"/>", "1.5", "ter:TimeoutNotSupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.velocity + c.timeout);
        const Answer answer = post(move_request(c.velocity, c.timeout));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.fault_codes(),
                  (std::vector<std::string>{"s:Sender", "ter:InvalidArgVal", c.subcode}));
    }
    // None of the refused requests reached the domes.
    EXPECT_TRUE(domes_.moves.empty());
}

// Both axes stop by default, and the element order inside Stop does not matter. The "maybe"
// request is refused with 400 and never reaches the domes, so only three stops are recorded.
TEST_F(PtzTest, StopStopsBothAxesUnlessToldOtherwise) {
    post("<Stop " + kPtz + "><ProfileToken>profile_1</ProfileToken></Stop>");
    post("<Stop " + kPtz + "><ProfileToken>profile_2.3</ProfileToken><Zoom>false</Zoom></Stop>");
    post("<Stop " + kPtz + "><PanTilt>false</PanTilt><ProfileToken>profile_1</ProfileToken></Stop>");
    const Answer bad = post("<Stop " + kPtz + "><ProfileToken>profile_1</ProfileToken><Zoom>maybe</Zoom></Stop>");
    EXPECT_EQ(bad.status, 400);
    ASSERT_EQ(domes_.stops.size(), 3u);
    EXPECT_TRUE(domes_.stops[0].panTilt && domes_.stops[0].zoom);
    // profile_2.3 resolves to dome key "2.3": a profile token is "profile_" followed by the dome
    // key.
    EXPECT_EQ(domes_.stops[1].key, "2.3");
    EXPECT_TRUE(domes_.stops[1].panTilt && !domes_.stops[1].zoom);
    EXPECT_TRUE(!domes_.stops[2].panTilt && domes_.stops[2].zoom);
}

// FakeDomes reports dome 2.3 as {false, true}, which shows as IDLE pan-tilt and MOVING zoom.
// UtcTime is the wallStart_ instant, since nothing has advanced the clock.
TEST_F(PtzTest, StatusReportsMoveStatusAndTimeButNoPosition) {
    const Answer answer = post("<GetStatus " + kPtz + "><ProfileToken>profile_2.3</ProfileToken></GetStatus>");
    ASSERT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("<tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>MOVING</tt:Zoom>"), std::string::npos);
    EXPECT_NE(answer.body.find("<tt:UtcTime>2026-11-30T00:53:20.000Z"), std::string::npos);
    EXPECT_EQ(answer.body.find("Position"), std::string::npos);
}

// Tokens that name nothing: an unknown node, ptz_7 with no dome 7, and preset 5 never set. Preset
// 0 cannot be set, and "wiper" matches no configured command. SetHomePosition is refused because
// the home comes from the settings. Dome 2.3 has no stream URI, and snapshots are not offered.
TEST_F(PtzTest, TokensThatNameNothingGetTheirFaults) {
    struct Case {
        std::string body;
        int status;
        std::vector<std::string> codes;
    };
    const std::vector<Case> cases = {
        {"<GetNode " + kPtz + "><NodeToken>other</NodeToken></GetNode>", 400, {"s:Sender", "ter:InvalidArgVal", "ter:NoEntity"}},
        {"<GetConfiguration " + kPtz + "><PTZConfigurationToken>ptz_7</PTZConfigurationToken></GetConfiguration>", 400,
         {"s:Sender", "ter:InvalidArgVal", "ter:NoConfig"}},
        {"<GetConfigurationOptions " + kPtz + "><ConfigurationToken>x</ConfigurationToken></GetConfigurationOptions>", 400,
         {"s:Sender", "ter:InvalidArgVal", "ter:NoConfig"}},
        {"<RemovePreset " + kPtz + "><ProfileToken>profile_1</ProfileToken><PresetToken>5</PresetToken></RemovePreset>", 400,
         {"s:Sender", "ter:InvalidArgVal", "ter:NoToken"}},
        {"<SetPreset " + kPtz + "><ProfileToken>profile_1</ProfileToken><PresetToken>0</PresetToken></SetPreset>", 400,
         {"s:Sender", "ter:InvalidArgVal", "ter:NoToken"}},
        {"<SendAuxiliaryCommand " + kPtz + "><ProfileToken>profile_1</ProfileToken><AuxiliaryData>wiper</AuxiliaryData></SendAuxiliaryCommand>",
         400, {"s:Sender", "ter:InvalidArgVal", "ter:AuxiliaryDataNotSupported"}},
        {"<SetHomePosition " + kPtz + "><ProfileToken>profile_1</ProfileToken></SetHomePosition>", 500,
         {"s:Receiver", "ter:Action", "ter:CannotOverwriteHome"}},
        {"<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><ProfileToken>profile_2.3</ProfileToken></GetStreamUri>",
         500, {"s:Receiver", "ter:ActionNotSupported"}},
        {"<GetSnapshotUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><ProfileToken>profile_1</ProfileToken></GetSnapshotUri>",
         500, {"s:Receiver", "ter:ActionNotSupported"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer answer = post(c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.fault_codes(), c.codes);
    }
    // Dome 1's configured URI is returned as given.
    const Answer stream = post("<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><ProfileToken>profile_1</ProfileToken></GetStreamUri>");
    EXPECT_NE(stream.body.find("<tt:Uri>rtsp://192.0.2.9/one</tt:Uri>"), std::string::npos);
}

// Whatever the fake dome returns next becomes the result; Busy becomes a 500 Receiver/Action/Busy
// fault, with the dome's message as its Reason.
TEST_F(PtzTest, AFailureOfTheDomeIsAReceiverFault) {
    domes_.next = {ControlResult::Kind::Busy, "dome 1 is held by another client"};
    const Answer answer = post(move_request("<PanTilt " + kTt + " x=\"0.5\" y=\"0\"/>"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.fault_codes(), (std::vector<std::string>{"s:Receiver", "ter:Action", "ter:Busy"}));
    EXPECT_EQ(answer.fault_reason(), "dome 1 is held by another client");
}

TEST_F(PtzTest, OptionsAndNodeAdvertiseGenericSpacesAndTheLeaseBounds) {
    Answer answer = post("<GetConfigurationOptions " + kPtz + "><ConfigurationToken>ptz_2.3</ConfigurationToken></GetConfigurationOptions>");
    ASSERT_EQ(answer.status, 200);
    // The advertised Timeout range, 0.2–5 s, matches the bounds ContinuousMove enforces.
    EXPECT_NE(answer.body.find("<tt:PTZTimeout><tt:Min>PT0.2S</tt:Min><tt:Max>PT5S</tt:Max></tt:PTZTimeout>"), std::string::npos);
    EXPECT_NE(answer.body.find("PanTiltSpaces/VelocityGenericSpace"), std::string::npos);
    EXPECT_EQ(answer.body.find("Absolute"), std::string::npos);
    EXPECT_EQ(answer.body.find("Relative"), std::string::npos);
    // A move without a Timeout lasts until Stop or this bound, as the configuration says.
    answer = post("<GetConfiguration " + kPtz + "><PTZConfigurationToken>ptz_1</PTZConfigurationToken></GetConfiguration>");
    EXPECT_NE(answer.body.find("<tt:DefaultPTZTimeout>PT30S</tt:DefaultPTZTimeout>"), std::string::npos) << answer.body;
    answer = post("<GetNodes " + kPtz + "/>");
    EXPECT_NE(answer.body.find("<tt:HomeSupported>true</tt:HomeSupported>"), std::string::npos);
    EXPECT_NE(answer.body.find("<tt:MaximumNumberOfPresets>255</tt:MaximumNumberOfPresets>"), std::string::npos);
    // Exactly the auxiliary commands configured, for any dome, once each.
    std::string listed;
    // Collects the text of each AuxiliaryCommands element in the GetNodes answer. The expected
    // string is both domes' commands, each once, in sorted order.
    for (std::size_t at = answer.body.find("<tt:AuxiliaryCommands>"); at != std::string::npos;
         at = answer.body.find("<tt:AuxiliaryCommands>", at + 1)) {
        const std::size_t from = at + std::string_view("<tt:AuxiliaryCommands>").size();
        listed += answer.body.substr(from, answer.body.find('<', from) - from) + ";";
    }
    EXPECT_EQ(listed, "tt:IRLamp|Auto;tt:Wiper|Off;tt:Wiper|On;");
}

// Lowest-free allocation with home 2 reserved: Gate takes 1, Yard asks for 5, Door takes 3 and the
// nameless one takes 4. Gate a second time gives PresetExist, and removing 5 succeeds.
TEST_F(PtzTest, PresetNamesTakeTheLowestFreeNumberAndOutliveTheService) {
    auto set = [&](const std::string& extra) {
        return post("<SetPreset " + kPtz + "><ProfileToken>profile_1</ProfileToken>" + extra + "</SetPreset>");
    };
    // 2 is the home: names without a token take 1, 3 and 4 around it and the chosen 5.
    EXPECT_NE(set("<PresetName>Gate</PresetName>").body.find("<tptz:PresetToken>1</tptz:PresetToken>"), std::string::npos);
    EXPECT_NE(set("<PresetToken>5</PresetToken><PresetName>Yard</PresetName>").body.find(">5<"), std::string::npos);
    // &amp; is decoded on the way in and escaped again when the name is listed.
    EXPECT_NE(set("<PresetName>Door &amp; porch</PresetName>").body.find("<tptz:PresetToken>3</tptz:PresetToken>"), std::string::npos);
    EXPECT_NE(set("").body.find("<tptz:PresetToken>4</tptz:PresetToken>"), std::string::npos);
    const Answer taken = set("<PresetName>Gate</PresetName>");
    EXPECT_EQ(taken.fault_codes(), (std::vector<std::string>{"s:Sender", "ter:InvalidArgVal", "ter:PresetExist"}));
    EXPECT_EQ(post("<RemovePreset " + kPtz + "><ProfileToken>profile_1</ProfileToken><PresetToken>5</PresetToken></RemovePreset>").status, 200);

    EXPECT_EQ(post("<GotoPreset " + kPtz + "><ProfileToken>profile_1</ProfileToken><PresetToken>3</PresetToken></GotoPreset>").status, 200);
    EXPECT_EQ(post("<GotoHomePosition " + kPtz + "><ProfileToken>profile_2.3</ProfileToken></GotoHomePosition>").status, 200);
    // GotoPreset 3 sends dome 1 to preset 3; GotoHomePosition on dome 2.3 sends it to the home
    // preset, 2.
    EXPECT_EQ(domes_.presets, (std::vector<std::pair<std::string, int>>{{"1", 3}, {"2.3", 2}}));

    // A new service over the same file lists what the first one kept, for that dome only.
    start(false, (dir_.path() / "presets.tsv").string());
    const Answer listed = post("<GetPresets " + kPtz + "><ProfileToken>profile_1</ProfileToken></GetPresets>");
    EXPECT_NE(listed.body.find("<tptz:Preset token=\"1\"><tt:Name>Gate</tt:Name></tptz:Preset>"), std::string::npos);
    EXPECT_NE(listed.body.find("<tptz:Preset token=\"3\"><tt:Name>Door &amp; porch</tt:Name></tptz:Preset>"), std::string::npos);
    EXPECT_NE(listed.body.find("<tptz:Preset token=\"4\"><tt:Name>Preset 4</tt:Name></tptz:Preset>"), std::string::npos);
    EXPECT_EQ(listed.body.find("token=\"5\""), std::string::npos);
    const Answer other = post("<GetPresets " + kPtz + "><ProfileToken>profile_2.3</ProfileToken></GetPresets>");
    // With the default PresetDefaults, dome 2.3 lists no presets.
    EXPECT_EQ(other.body.find("tptz:Preset "), std::string::npos);
}

// Names are looked up in that dome's own map and compared case-sensitively. The "aux:N" form
// passes the number directly to any dome, and 256 is refused.
TEST_F(PtzTest, AuxiliaryCommandsByNameReachTheirDomesAuxNumber) {
    struct Case {
        std::string profile;
        std::string data;
        std::optional<std::pair<std::string, int>> reached;  // none: refused
    };
    const std::vector<Case> cases = {
        {"profile_1", "tt:Wiper|On", std::pair<std::string, int>{"1", 3}},
        {"profile_1", "tt:Wiper|Off", std::pair<std::string, int>{"1", 4}},
        {"profile_2.3", "tt:IRLamp|Auto", std::pair<std::string, int>{"2.3", 9}},
        {"profile_2.3", "aux:7", std::pair<std::string, int>{"2.3", 7}},
        {"profile_2.3", "tt:Wiper|On", std::nullopt},  // configured for another dome only
        {"profile_1", "tt:IRLamp|On", std::nullopt},
        {"profile_1", "tt:wiper|on", std::nullopt},
        {"profile_1", "aux:256", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile + " " + c.data);
        domes_.aux_commands.clear();
        const Answer answer = post("<SendAuxiliaryCommand " + kPtz + "><ProfileToken>" + c.profile +
                                   "</ProfileToken><AuxiliaryData>" + c.data +
                                   "</AuxiliaryData></SendAuxiliaryCommand>");
        if (c.reached) {
            EXPECT_EQ(answer.status, 200) << answer.body;
            // A success echoes the AuxiliaryData back in AuxiliaryResponse.
            EXPECT_NE(answer.body.find("<tptz:AuxiliaryResponse>" + c.data), std::string::npos);
            EXPECT_EQ(domes_.aux_commands, (std::vector<std::pair<std::string, int>>{*c.reached}));
        } else {
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(answer.fault_codes(), (std::vector<std::string>{"s:Sender", "ter:InvalidArgVal",
                                                                      "ter:AuxiliaryDataNotSupported"}));
            EXPECT_TRUE(domes_.aux_commands.empty());
        }
    }
}

// The config's names are the presets clients list; a dome the config names none of lists
// presets 1..N; what clients change is kept over them, across a restart.
TEST_F(PtzTest, TheConfiguredPresetsAreListedAndClientsChangesOutliveTheService) {
    // Dome 1 gets names for 1 and 4 only. A dome with no configured names lists 1..3 as "Preset
    // N".
    presetDefaults_.named["1"] = {{1, "Road"}, {4, "Yard"}};
    presetDefaults_.unnamedCount = 3;
    const std::string file = (dir_.path() / "presets.tsv").string();
    start(false, file);
    // Reduces a GetPresets answer to "token=name;" pairs, in document order.
    auto presetsOf = [&](const std::string& profile) {
        const Answer answer = post("<GetPresets " + kPtz + "><ProfileToken>" + profile + "</ProfileToken></GetPresets>");
        std::string listed;
        for (std::size_t at = answer.body.find("<tptz:Preset token=\""); at != std::string::npos;
             at = answer.body.find("<tptz:Preset token=\"", at + 1)) {
            const std::size_t token = at + std::string_view("<tptz:Preset token=\"").size();
            const std::size_t name = answer.body.find("<tt:Name>", token) + std::string_view("<tt:Name>").size();
            listed += answer.body.substr(token, answer.body.find('"', token) - token) + "=" +
                      answer.body.substr(name, answer.body.find('<', name) - name) + ";";
        }
        return listed;
    };
    EXPECT_EQ(presetsOf("profile_1"), "1=Road;4=Yard;");
    EXPECT_EQ(presetsOf("profile_2.3"), "1=Preset 1;2=Preset 2;3=Preset 3;");

    // A listed token goes to that preset of the dome.
    EXPECT_EQ(post("<GotoPreset " + kPtz + "><ProfileToken>profile_1</ProfileToken><PresetToken>4</PresetToken></GotoPreset>").status, 200);
    EXPECT_EQ(domes_.presets, (std::vector<std::pair<std::string, int>>{{"1", 4}}));

    const std::string remove1 = "<RemovePreset " + kPtz + "><ProfileToken>profile_1</ProfileToken><PresetToken>1</PresetToken></RemovePreset>";
    // A configured preset can be removed once; a second removal finds no token.
    EXPECT_EQ(post(remove1).status, 200);
    EXPECT_EQ(post(remove1).fault_codes(), (std::vector<std::string>{"s:Sender", "ter:InvalidArgVal", "ter:NoToken"}));
    EXPECT_EQ(post("<SetPreset " + kPtz + "><ProfileToken>profile_1</ProfileToken><PresetToken>4</PresetToken><PresetName>Back yard</PresetName></SetPreset>").status, 200);
    // The home (2) is never taken for a name without a token; 1..3 are listed already.
    const Answer added = post("<SetPreset " + kPtz + "><ProfileToken>profile_2.3</ProfileToken><PresetName>Shed</PresetName></SetPreset>");
    EXPECT_NE(added.body.find("<tptz:PresetToken>4</tptz:PresetToken>"), std::string::npos) << added.body;
    EXPECT_EQ(post("<RemovePreset " + kPtz + "><ProfileToken>profile_2.3</ProfileToken><PresetToken>3</PresetToken></RemovePreset>").status, 200);

    // After a restart, the file's changes override the configured defaults: Road is gone, 4 is
    // renamed, Preset 3 is removed and Shed is added.
    start(false, file);
    EXPECT_EQ(presetsOf("profile_1"), "4=Back yard;");
    EXPECT_EQ(presetsOf("profile_2.3"), "1=Preset 1;2=Preset 2;4=Shed;");
    std::ifstream in(file);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One line per change: dome key, tab, token, tab, name. An empty name records a removal, as in
    // "1\t1\t" for Road and "2.3\t3\t" for Preset 3.
    EXPECT_EQ(kept, "1\t1\t\n1\t4\tBack yard\n2.3\t3\t\n2.3\t4\tShed\n");
}

// The folder does not exist, so every write fails. Set and Remove answer 500 Receiver/Action, and
// the in-memory list stays as configured: Road is still listed and Pier is absent.
TEST_F(PtzTest, APresetsFileThatCannotBeWrittenChangesNothing) {
    presetDefaults_.named["1"] = {{1, "Road"}};
    start(false, (dir_.path() / "no-such-folder" / "presets.tsv").string());
    const Answer set = post("<SetPreset " + kPtz + "><ProfileToken>profile_1</ProfileToken><PresetToken>6</PresetToken><PresetName>Pier</PresetName></SetPreset>");
    EXPECT_EQ(set.status, 500);
    EXPECT_EQ(set.fault_codes(), (std::vector<std::string>{"s:Receiver", "ter:Action"}));
    const Answer removed = post("<RemovePreset " + kPtz + "><ProfileToken>profile_1</ProfileToken><PresetToken>1</PresetToken></RemovePreset>");
    EXPECT_EQ(removed.status, 500);
    const Answer listed = post("<GetPresets " + kPtz + "><ProfileToken>profile_1</ProfileToken></GetPresets>");
    EXPECT_NE(listed.body.find("<tptz:Preset token=\"1\"><tt:Name>Road</tt:Name>"), std::string::npos);
    EXPECT_EQ(listed.body.find("Pier"), std::string::npos);
}

}  // namespace
}  // namespace vesk::tool::onvif::test
