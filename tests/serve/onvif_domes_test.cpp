// The ONVIF front's domes on the real bridge, in-process, on a clock the test moves: a
// continuous move is the asking client's lease with its speeds, the bridge's holder rules refuse
// what they refuse to any client, a line that is down is the device's failure, not the
// client's, a dome at its preset gets its stop, and the preset names are the bridge's.
#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "tool_harness.h"
#include "tools/serve/bridge.h"
#include "tools/serve/onvif_domes.h"
#include "tools/serve/onvif_front.h"

namespace vesk::tool::serve {
namespace {

using namespace std::chrono_literals;
using Kind = onvif::ControlResult::Kind;

const std::string kCamera = "nvr@192.0.2.7";
const std::string kDesk = "desk@192.0.2.8";

onvif::Velocity velocity(std::optional<double> pan, std::optional<double> tilt,
                         std::optional<double> zoom) {
    return onvif::Velocity{pan, tilt, zoom};
}

class OnvifDomesOnTheBridge : public ::testing::Test {
protected:
    OnvifDomesOnTheBridge() {
        config_.library = VESK_LIBRARY;
        LineConfig present;
        present.device = dome_.path;
        present.domes = {DomeTarget{1, 1001}, DomeTarget{2, 1002}};
        present.names[1] = DomeNames{"Gate", {{1, "Road"}, {6, "Gate post"}}};
        present.presetTravel[1] = 4000ms;
        LineConfig absent;
        absent.device = "/dev/vesk-test-no-such-device";
        absent.lineNumber = 2;
        absent.domes = {DomeTarget{3, 1003}};
        config_.lines = {present, absent};
        bridge_ = std::make_unique<Bridge>(config_, events_, clock_);
        EXPECT_TRUE(clock_.await_waiters(1));  // the lease watcher
        domes_ = std::make_unique<OnvifDomes>(*bridge_);
    }

    DomeView state(const std::string& key) {
        std::string why;
        Bridge::Dome* dome = bridge_->find(key, why);
        EXPECT_NE(dome, nullptr) << why;
        return dome != nullptr ? bridge_->view(*dome) : DomeView{};
    }

    // What the dome does and with which number (a preset's, an aux's; -1 for others).
    std::pair<uint32_t, int> doing(const std::string& key) {
        const DomeView view = state(key);
        return {view.activity, view.activityValue};
    }

    test::SimulatedDome dome_;
    ServeConfig config_;
    EventHub events_;
    ManualClock clock_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<OnvifDomes> domes_;
};

// A request that cannot sign in is parsed and refused off every line, so that however many
// such bodies come, none is ahead of a stop on a dome's line.
TEST_F(OnvifDomesOnTheBridge, ARequestWithoutCredentialsRunsOnTheFrontsLaneNotItsDomesLine) {
    onvif::OnvifSetup setup;
    setup.users = onvif::Credentials(std::map<std::string, std::string>{{"operator", "secret 7"}});
    onvif::OnvifService service(setup, *domes_, bridge_->presets(), clock_);
    const std::string line = bridge_->lane_of("1");
    ASSERT_FALSE(line.empty());
    ASSERT_NE(line, kOnvifLane);
    const std::string stop =
        "<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1</ProfileToken></Stop>";
    struct Case {
        const char* what;
        std::string body;
        http::Fields headers;
        std::string lane;
    };
    const Case cases[] = {
        {"no credentials, naming dome 1", stop, {}, kOnvifLane},
        {"a UsernameToken, naming dome 1", "<UsernameToken/>" + stop, {}, line},
        {"a Digest, naming dome 1", stop, {{"Authorization", "Digest username=\"operator\""}}, line},
        {"a UsernameToken, naming no dome", "<UsernameToken/><ProfileToken>profile_9</ProfileToken>", {},
         kOnvifLane},
    };
    for (const Case& c : cases) {
        http::Request request;
        request.method = "POST";
        request.path = "/onvif/ptz_service";
        request.body = c.body;
        request.headers = c.headers;
        EXPECT_EQ(onvif_lane(*bridge_, service, request), c.lane) << c.what;
    }
}

TEST_F(OnvifDomesOnTheBridge, AContinuousMoveIsTheClientsLeaseAndCarriesItsSpeeds) {
    const onvif::ControlResult moved = domes_->move("1", kCamera, velocity(0.5, -0.3, 0), 1500ms);
    ASSERT_TRUE(moved.ok()) << moved.message;
    DomeView now = state("1");
    EXPECT_EQ(now.holder, kCamera);
    EXPECT_EQ(now.activity, kDownRight);
    ASSERT_TRUE(now.speeds.has_value());
    EXPECT_EQ(now.speeds->first, 50);
    EXPECT_EQ(now.speeds->second, 30);
    EXPECT_EQ(now.leaseLeft, 1500ms);

    // Another client, ONVIF or not, waits for the lease: ONVIF has no take-over to suggest.
    const onvif::ControlResult refused = domes_->move("1", kDesk, velocity(-1, 0, 0), 1000ms);
    EXPECT_EQ(refused.kind, Kind::Busy);
    EXPECT_NE(refused.message.find("held by " + kCamera), std::string::npos) << refused.message;
    EXPECT_EQ(refused.message.find("take"), std::string::npos) << refused.message;

    // A call without PanTilt leaves pan-tilt as it was and renews the lease.
    ASSERT_TRUE(clock_.advance(1000ms));
    ASSERT_TRUE(domes_->move("1", kCamera, velocity(std::nullopt, std::nullopt, 0.4), 1500ms).ok());
    now = state("1");
    EXPECT_EQ(now.activity, kDownRight);
    EXPECT_EQ(now.leaseLeft, 1500ms);
    ASSERT_TRUE(clock_.advance(1499ms));
    EXPECT_TRUE(domes_->state("1")->panTiltMoving);
    ASSERT_TRUE(clock_.advance(1ms));
    EXPECT_FALSE(domes_->state("1")->panTiltMoving);
    EXPECT_EQ(state("1").holder, std::nullopt);

    // After the lease ran out nothing of the old velocity is left: zoom alone runs.
    ASSERT_TRUE(domes_->move("1", kDesk, velocity(std::nullopt, std::nullopt, -0.2), 1000ms).ok());
    now = state("1");
    EXPECT_EQ(now.activity, kZoomOut);
    EXPECT_EQ(now.holder, kDesk);
}

TEST_F(OnvifDomesOnTheBridge, AStopFromAnotherClientHoldsAgainstTheRenewalsItsOwnDoesNot) {
    ASSERT_TRUE(domes_->move("2", kCamera, velocity(-1, 0, std::nullopt), 2000ms).ok());
    ASSERT_TRUE(clock_.advance(300ms));
    ASSERT_TRUE(domes_->stop("2", kDesk, true, true).ok());
    const onvif::ControlResult renewal = domes_->move("2", kCamera, velocity(-1, 0, std::nullopt), 2000ms);
    EXPECT_EQ(renewal.kind, Kind::Busy);
    EXPECT_NE(renewal.message.find("stopped by " + kDesk), std::string::npos) << renewal.message;
    EXPECT_FALSE(domes_->state("2")->panTiltMoving);
    // Once the stopped lease would have run out, the client moves the dome again.
    ASSERT_TRUE(clock_.advance(1700ms));
    ASSERT_TRUE(domes_->move("2", kCamera, velocity(-1, 0, std::nullopt), 2000ms).ok());
    EXPECT_EQ(state("2").activity, kLeft);

    // The client's own Stop holds nothing against it: the same move again moves the dome.
    ASSERT_TRUE(clock_.advance(300ms));
    ASSERT_TRUE(domes_->stop("2", kCamera, true, true).ok());
    EXPECT_FALSE(domes_->state("2")->panTiltMoving);
    const onvif::ControlResult again = domes_->move("2", kCamera, velocity(-1, 0, std::nullopt), 2000ms);
    ASSERT_TRUE(again.ok()) << again.message;
    EXPECT_TRUE(domes_->state("2")->panTiltMoving);
    EXPECT_EQ(state("2").holder, kCamera);
}

TEST_F(OnvifDomesOnTheBridge, AStopOfOneAxisLeavesTheOtherForWhatIsLeftOfItsLease) {
    ASSERT_TRUE(domes_->move("1", kCamera, velocity(0.03, 0, 1), 2000ms).ok());
    DomeView now = state("1");
    EXPECT_EQ(now.activity, kRight);
    ASSERT_TRUE(now.speeds.has_value());
    EXPECT_EQ(now.speeds->first, 10);  // the lowest step, not a speed of 0
    ASSERT_TRUE(clock_.advance(500ms));
    ASSERT_TRUE(domes_->stop("1", kCamera, true, false).ok());
    now = state("1");
    EXPECT_EQ(now.activity, kZoomIn);
    EXPECT_EQ(now.leaseLeft, 1500ms);
    EXPECT_EQ(now.holder, kCamera);
    // Zoom was not running while pan-tilt ran: Stop(Zoom) then stops the running zoom.
    ASSERT_TRUE(domes_->stop("1", kCamera, false, true).ok());
    EXPECT_EQ(state("1").activity, kStop);
}

TEST_F(OnvifDomesOnTheBridge, AStopOfOneAxisFromAClientThatDoesNotHoldTheDomeStopsIt) {
    struct Case {
        const char* what;
        onvif::Velocity moving;
        bool panTilt;
        bool zoom;
    };
    const Case cases[] = {
        {"pan-tilt", velocity(-1, 0.5, std::nullopt), true, false},
        {"zoom", velocity(std::nullopt, std::nullopt, 1), false, true},
        {"zoom of a pan-tilt move", velocity(1, 0, -1), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(domes_->move("2", kCamera, c.moving, 2000ms).ok());
        ASSERT_NE(state("2").activity, kStop);
        ASSERT_TRUE(clock_.advance(300ms));
        ASSERT_TRUE(domes_->stop("2", kDesk, c.panTilt, c.zoom).ok());
        const DomeView now = state("2");
        EXPECT_EQ(now.activity, kStop);
        EXPECT_EQ(now.holder, std::nullopt);
        // The camera's renewal meets the stop.
        EXPECT_EQ(domes_->move("2", kCamera, c.moving, 2000ms).kind, Kind::Busy);
        ASSERT_TRUE(clock_.advance(2000ms));
    }
}

TEST_F(OnvifDomesOnTheBridge, ALineThatIsDownFailsEveryCommandOnItsDomes) {
    EXPECT_EQ(domes_->domes().size(), 3u);
    EXPECT_EQ(domes_->domes()[0].name, "Gate");
    EXPECT_EQ(domes_->domes()[1].name, "Dome 2");
    for (const onvif::ControlResult& result :
         {domes_->move("3", kCamera, velocity(1, 0, 0), 1000ms),
          domes_->stop("3", kCamera, true, true), domes_->go_to_preset("3", kCamera, 4),
          domes_->auxiliary("3", kCamera, 2)}) {
        EXPECT_EQ(result.kind, Kind::Failed);
        EXPECT_NE(result.message.find("is down"), std::string::npos) << result.message;
    }
    EXPECT_EQ(domes_->move("9", kCamera, velocity(1, 0, 0), 1000ms).kind, Kind::NoDome);
    // The other line goes on.
    EXPECT_TRUE(domes_->go_to_preset("2", kCamera, 4).ok());
    EXPECT_EQ(doing("2"), std::make_pair(uint32_t{kGotoPreset}, 4));
}

TEST_F(OnvifDomesOnTheBridge, TheBridgeListsTheConfiguredPresetsAndWhatClientsChange) {
    EXPECT_EQ(state("1").presetNames, (onvif::PresetList{{1, "Road"}, {6, "Gate post"}}));
    // A dome without names lists presets 1..8, so a new install has presets to go to.
    const onvif::PresetList unnamed = state("2").presetNames;
    EXPECT_EQ(unnamed.size(), 8u);
    EXPECT_EQ(unnamed.at(8), "Preset 8");
    bridge_->presets().set("1", 3, "Porch");
    ASSERT_TRUE(bridge_->presets().remove("1", 1));
    EXPECT_EQ(state("1").presetNames, (onvif::PresetList{{3, "Porch"}, {6, "Gate post"}}));
}

// A go-to-preset repeats until a stop: once the dome has had its travel time, it gets one.
TEST_F(OnvifDomesOnTheBridge, ADomeAtItsPresetGetsItsStopAndTheLineFallsQuiet) {
    auto lineLoad = [&] { return bridge_->line_views().at(0).figures.value().load; };
    auto stopsIn = [](const std::string& out) {
        std::size_t count = 0;
        for (std::size_t at = out.find("dome 1 now stopped"); at != std::string::npos;
             at = out.find("dome 1 now stopped", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(domes_->go_to_preset("1", kCamera, 6).ok());
    EXPECT_TRUE(dome_.process->wait_for_output(
        [](const std::string& out) { return out.find("dome 1 now at preset 6") != std::string::npos; }));
    EXPECT_GT(lineLoad(), 0);
    ASSERT_TRUE(clock_.advance(3999ms));  // dome 1 travels 4 s
    EXPECT_EQ(state("1").activity, kGotoPreset);
    ASSERT_TRUE(clock_.advance(1ms));
    EXPECT_EQ(state("1").activity, kStop);
    EXPECT_TRUE(dome_.process->wait_for_output([&](const std::string& out) { return stopsIn(out) == 1; }));
    EXPECT_EQ(lineLoad(), 0);

    // Asked again, the preset has its own time from then on; dome 2 takes the default 10 s.
    ASSERT_TRUE(domes_->go_to_preset("2", kCamera, 3).ok());
    ASSERT_TRUE(clock_.advance(6s));
    ASSERT_TRUE(domes_->go_to_preset("2", kCamera, 4).ok());
    ASSERT_TRUE(clock_.advance(9999ms));
    EXPECT_EQ(doing("2"), std::make_pair(uint32_t{kGotoPreset}, 4));
    ASSERT_TRUE(clock_.advance(1ms));
    EXPECT_EQ(state("2").activity, kStop);

    // Another command before the time is up replaces the preset: no stop cuts it short.
    ASSERT_TRUE(domes_->go_to_preset("1", kCamera, 1).ok());
    ASSERT_TRUE(clock_.advance(1s));
    ASSERT_TRUE(domes_->auxiliary("1", kCamera, 2).ok());
    ASSERT_TRUE(clock_.advance(5s));
    EXPECT_EQ(doing("1"), std::make_pair(uint32_t{kAuxiliary}, 2));
    EXPECT_EQ(stopsIn(dome_.process->out()), 1u);
}

// What a refusal becomes for an ONVIF client follows from the bridge's result alone: a message
// worded like another refusal changes nothing, and it goes along unchanged for people to read.
TEST(OnvifRefusals, TheKindFollowsTheBridgesResultWhateverItsMessageSays) {
    struct Case {
        CommandResult result;
        Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {CommandResult::HeldByAnother, Kind::Busy, "line 2 (/dev/ttyUSB1) is down"},
        {CommandResult::EndedByAnother, Kind::Busy, "the driver refused left (status 3)"},
        {CommandResult::LineDown, Kind::Failed, "dome 4 is held by desk; send \"take\""},
        {CommandResult::DriverRefused, Kind::Failed, "held by nvr@192.0.2.7 for another 900 ms"},
        {CommandResult::TourNotStarted, Kind::Failed, "up on dome 2 stopped by phone"},
        {CommandResult::ShuttingDown, Kind::Failed, "no dome '7' on this bridge"},
        {CommandResult::Done, Kind::Done, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const onvif::ControlResult mapped = onvif_result_of(Outcome{c.result, c.message});
        EXPECT_EQ(mapped.kind, c.kind);
        EXPECT_EQ(mapped.message, c.message);
    }
}

}  // namespace
}  // namespace vesk::tool::serve
