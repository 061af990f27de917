// The MQTT front with a real broker (Debian's mosquitto, started here on a free port) and the
// bridge in-process on a clock the test moves, over a simulated dome that reads its line at
// 480 bytes/s. Commands go in as any MQTT client sends them; what reaches the dome is read on
// the bridge's event stream, and what the bridge publishes from a client subscribed to it all.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "mqtt_broker.h"
#include "support/temp_workdir.h"
#include "tool_harness.h"
#include "tools/serve/bridge.h"
#include "tools/serve/mqtt_front.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Message;
using test::TestClient;

constexpr int64_t kNowMs = 1'765'800'000'000;  // the bridge's wall clock, fixed
const std::string kSite = "vesk/north/";
const std::string kState1 = kSite + "dome/1/state";
const std::string kCommand1 = kSite + "dome/1/command";
const std::string kReplies = kSite + "reply/desk";

class MqttFrontTest : public ::testing::Test {
protected:
    MqttFrontTest() : dome_({"--read-rate", "480"}), broker_(folder_.path(), "broker") {
        config_.library = VESK_LIBRARY;
        LineConfig line;
        line.device = dome_.path;
        line.domes = {DomeTarget{1, 1001}, DomeTarget{2, 1002}};
        line.names[1] = DomeNames{"Gate", {{1, "Road"}, {2, "Door"}}};
        config_.lines = {line};
        config_.mqtt.enabled = true;
        config_.mqtt.host = "127.0.0.1";
        config_.mqtt.port = static_cast<uint16_t>(broker_.port());
        config_.mqtt.site = "north";
        config_.mqtt.keepAliveS = 5;
    }

    // The bridge and its MQTT front; waits until the front's state of dome 1 is on the broker.
    void start_bridge() {
        bridge_ = std::make_unique<Bridge>(config_, events_, clock_);
        ASSERT_TRUE(clock_.await_waiters(1));  // the lease watcher
        ASSERT_TRUE(frame_sent("2", "move stop"));  // the line's opening stops, the last one
        front_ = std::make_unique<MqttFront>(config_, *bridge_, events_, [] { return kNowMs; });
        front_->start();
        ASSERT_TRUE(observer().wait_for(kState1, "\"activity\":\"stopped\""));
    }

    TestClient& observer() {
        if (!observer_) {
            observer_ = std::make_unique<TestClient>(broker_.port(), "observer");
            observer_->subscribe("vesk/#");
        }
        return *observer_;
    }

    void send(const json& command, const std::string& topic = kCommand1) {
        observer().publish(topic, command.dump());
    }

    // Waits, within a generous bound, for a frame to the dome whose meaning starts with what.
    bool frame_sent(const std::string& key, const std::string& what) {
        const auto bound = std::chrono::steady_clock::now() + test::kWorkerBound;
        for (;;) {
            while (!frames_.empty()) {
                const json frame = std::move(frames_.front());
                frames_.pop_front();
                if (frame["dome"] == key && frame["meaning"].get<std::string>().starts_with(what)) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= bound) return false;
            uint64_t missed = 0;
            for (const auto& event : events_.wait_after(cursor_, 100ms, missed)) {
                if (event->type == "frame") frames_.push_back(json::parse(event->data));
            }
        }
    }

    // The frames sent since the last look, after a fixed wait: for what must not happen.
    std::vector<std::string> frames_within(std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        std::vector<std::string> meanings;
        for (const json& frame : frames_) meanings.push_back(frame["meaning"]);
        frames_.clear();
        uint64_t missed = 0;
        for (const auto& event : events_.read_after(cursor_, 10000, missed)) {
            if (event->type == "frame") meanings.push_back(json::parse(event->data)["meaning"]);
        }
        return meanings;
    }

    std::string activity(const std::string& key) {
        std::string why;
        return bridge_->dome_json(*bridge_->find(key, why))["activity"];
    }

    static bool has_move(const std::vector<std::string>& meanings, const std::string& what) {
        for (const std::string& meaning : meanings) {
            if (meaning.starts_with(what)) return true;
        }
        return false;
    }

    json reply_with(const std::string& id) {
        json found;
        observer().wait_for([&](const Message& m) {
            if (m.topic != kReplies) return false;
            const json body = json::parse(m.payload, nullptr, false);
            if (body.value("id", "") != id) return false;
            found = body;
            return true;
        });
        return found;
    }

    test::TempWorkdir folder_;
    test::SimulatedDome dome_;
    test::Broker broker_;
    ServeConfig config_;
    EventHub events_;
    ManualClock clock_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<MqttFront> front_;
    std::unique_ptr<TestClient> observer_;
    uint64_t cursor_ = 0;
    std::deque<json> frames_;
};

TEST_F(MqttFrontTest, EveryCommandReachesTheDomeAndItsStateIsRetained) {
    ASSERT_NO_FATAL_FAILURE(start_bridge());
    struct Case {
        json command;
        std::string frame;     // what the dome gets
        std::string activity;  // in the dome's retained state afterwards
    };
    const Case cases[] = {
        {{{"command", "move"}, {"direction", "left"}, {"client", "desk"}}, "move left", "moving"},
        {{{"command", "stop"}, {"client", "desk"}}, "move stop", "stopped"},
        {{{"command", "preset"}, {"preset", 7}, {"client", "desk"}}, "go to preset 7", "preset"},
        {{{"command", "aux"}, {"aux", 3}, {"client", "desk"}}, "auxiliary 3", "aux"},
        {{{"command", "move"}, {"direction", "zoom-in"}, {"client", "desk"}}, "move zoom-in", "lens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.dump());
        send(c.command);
        EXPECT_TRUE(frame_sent("1", c.frame));
        EXPECT_TRUE(observer().wait_for(kState1, "\"activity\":\"" + c.activity + "\""));
    }
    // A speed command sets the dome's speeds, and its state says so.
    send({{"command", "speed"}, {"first", 30}, {"second", 70}});
    EXPECT_TRUE(observer().wait_for(kState1, R"("speeds":{"first":30,"second":70})"));
    // A move from MQTT is held by its client, as the HTTP front's holders are.
    send({{"command", "move"}, {"direction", "up"}, {"client", "desk"}, {"lease_ms", 2000}});
    EXPECT_TRUE(observer().wait_for(kState1, R"("holder":"desk@mqtt")"));

    // A new subscriber gets the site's availability and each dome's state, retained.
    TestClient late(broker_.port(), "late");
    late.subscribe("vesk/#");
    EXPECT_TRUE(late.wait_for([](const Message& m) {
        return m.topic == "vesk/north/availability" && m.payload == "online" && m.retained;
    }));
    EXPECT_TRUE(late.wait_for([](const Message& m) {
        return m.topic == "vesk/north/dome/2/state" && m.retained &&
               m.payload.find("\"activity\":\"stopped\"") != std::string::npos;
    }));
}

TEST_F(MqttFrontTest, RefusedCommandsAnswerOnTheClientsReplyTopic) {
    ASSERT_NO_FATAL_FAILURE(start_bridge());
    struct Case {
        json command;
        std::string topic;
        std::string refusal;
    };
    const Case cases[] = {
        {{{"command", "spin"}, {"client", "desk"}, {"id", "a"}}, kCommand1, "bad-request"},
        {{{"command", "move"}, {"direction", "left"}, {"lease_ms", 99999}, {"client", "desk"}, {"id", "b"}},
         kCommand1, "bad-request"},
        {{{"command", "stop"}, {"client", "desk"}, {"id", "c"}}, kSite + "dome/9/command", "no-dome"},
        {{{"command", "preset"}, {"preset", 300}, {"client", "desk"}, {"id", "d"}}, kCommand1,
         "bad-request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.dump());
        send(c.command, c.topic);
        EXPECT_TRUE(observer().wait_for(kReplies, "\"refusal\":\"" + c.refusal + "\""));
        observer().forget();
    }
    // Another client's live lease holds the dome, as over HTTP; take over moves it.
    send({{"command", "move"}, {"direction", "left"}, {"client", "other"}, {"lease_ms", 3000}});
    EXPECT_TRUE(frame_sent("1", "move left"));
    send({{"command", "move"}, {"direction", "right"}, {"client", "desk"}, {"id", "e"}});
    EXPECT_EQ(reply_with("e")["refusal"], "busy");
    send({{"command", "move"}, {"direction", "right"}, {"client", "desk"}, {"take", true}, {"id", "f"}});
    EXPECT_EQ(reply_with("f")["ok"], true);
    EXPECT_TRUE(frame_sent("1", "move right"));
    EXPECT_FALSE(has_move(frames_within(0ms), "move left"));
}

TEST_F(MqttFrontTest, RetainedExpiredAndRepeatedMovesNeverMoveTheDome) {
    // A retained move waits on the broker before the bridge comes: it is refused at once.
    observer().publish(kCommand1, json{{"command", "move"}, {"direction", "left"}, {"client", "desk"}}.dump(),
                       true);
    ASSERT_TRUE(observer().wait_for(kCommand1, "left"));  // the broker holds it
    ASSERT_NO_FATAL_FAILURE(start_bridge());
    EXPECT_TRUE(observer().wait_for(kReplies, "\"refusal\":\"retained\""));

    // A move sent longer ago than its lease is dropped; one just inside it moves the dome.
    send({{"command", "move"}, {"direction", "up"}, {"lease_ms", 1000}, {"client", "desk"},
          {"id", "old"}, {"sent_at", kNowMs - 1000}});
    EXPECT_EQ(reply_with("old")["refusal"], "expired");
    send({{"command", "move"}, {"direction", "down"}, {"lease_ms", 1000}, {"client", "desk"},
          {"id", "fresh"}, {"sent_at", kNowMs - 999}});
    EXPECT_EQ(reply_with("fresh")["ok"], true);
    EXPECT_TRUE(frame_sent("1", "move down"));

    // The same move delivered again after a stop is done once.
    send({{"command", "stop"}, {"client", "desk"}, {"id", "halt"}});
    EXPECT_EQ(reply_with("halt")["ok"], true);
    EXPECT_TRUE(frame_sent("1", "move stop"));
    send({{"command", "move"}, {"direction", "down"}, {"lease_ms", 1000}, {"client", "desk"},
          {"id", "fresh"}, {"sent_at", kNowMs - 999}});
    EXPECT_TRUE(observer().wait_for(kReplies, "\"duplicate\":true"));

    const std::vector<std::string> sent = frames_within(500ms);
    EXPECT_FALSE(has_move(sent, "move left"));
    EXPECT_FALSE(has_move(sent, "move up"));
    EXPECT_FALSE(has_move(sent, "move down"));
}

TEST_F(MqttFrontTest, LosingTheBrokerStopsTheDomeWithinItsLeaseAndReconnectRepublishes) {
    ASSERT_NO_FATAL_FAILURE(start_bridge());
    send({{"command", "move"}, {"direction", "left"}, {"lease_ms", 1500}, {"client", "desk"},
          {"id", "go"}});
    EXPECT_EQ(reply_with("go")["ok"], true);
    EXPECT_TRUE(frame_sent("1", "move left"));
    observer_.reset();
    broker_.kill();

    // Nothing renews the lease: at its end the bridge sends stop, broker or none.
    ASSERT_TRUE(clock_.advance(1499ms));
    EXPECT_EQ(activity("1"), "moving");
    ASSERT_TRUE(clock_.advance(1ms));
    EXPECT_TRUE(frame_sent("1", "move stop"));

    // The broker comes back empty: the bridge reconnects and publishes availability and states
    // again, retained for whoever subscribes later.
    broker_.start();
    TestClient back(broker_.port(), "back");
    back.subscribe("vesk/#");
    ASSERT_TRUE(back.wait_for("vesk/north/availability", "online", 60s));
    ASSERT_TRUE(back.wait_for(kState1, "\"activity\":\"stopped\""));
    TestClient later(broker_.port(), "later");
    later.subscribe("vesk/#");
    EXPECT_TRUE(later.wait_for([](const Message& m) {
        return m.topic == "vesk/north/availability" && m.payload == "online" && m.retained;
    }));
    EXPECT_TRUE(later.wait_for([](const Message& m) {
        return m.topic == kState1 && m.retained &&
               m.payload.find("\"activity\":\"stopped\"") != std::string::npos;
    }));
    // And takes commands again.
    back.publish(kCommand1, json{{"command", "preset"}, {"preset", 9}}.dump());
    EXPECT_TRUE(frame_sent("1", "go to preset 9"));
}

TEST_F(MqttFrontTest, AStoppedFrontMarksItsSiteOffline) {
    ASSERT_NO_FATAL_FAILURE(start_bridge());
    EXPECT_TRUE(observer().wait_for("vesk/north/availability", "online"));
    front_->stop();
    EXPECT_TRUE(observer().wait_for([](const Message& m) {
        return m.topic == "vesk/north/availability" && m.payload == "offline";
    }));
}

TEST_F(MqttFrontTest, DiscoveryAloneIsEnoughToDriveADome) {
    config_.mqtt.discovery = true;
    TestClient home(broker_.port(), "home-assistant");
    home.subscribe("homeassistant/#");
    ASSERT_NO_FATAL_FAILURE(start_bridge());
    // What a Home Assistant finds: the Gate's left button, and where and what to send for it.
    json left;
    ASSERT_TRUE(home.wait_for([&](const Message& m) {
        if (!m.topic.starts_with("homeassistant/button/") ||
            !m.topic.ends_with("/move_left/config")) {
            return false;
        }
        left = json::parse(m.payload, nullptr, false);
        return left.is_object() && left["device"]["name"] == "Gate (north)";
    }));
    home.publish(left["command_topic"], left["payload_press"]);
    EXPECT_TRUE(frame_sent("1", "move left"));
    // A short move: its lease (500 ms, from when the bridge took it) ends it.
    ASSERT_TRUE(observer().wait_for(kState1, R"("holder":"home-assistant@mqtt")"));
    ASSERT_TRUE(clock_.advance(499ms));
    EXPECT_EQ(activity("1"), "moving");
    ASSERT_TRUE(clock_.advance(1ms));
    EXPECT_TRUE(frame_sent("1", "move stop"));
    // Retained for a Home Assistant that starts later. Dome 2 has no named presets: its select
    // offers the eight the bridge lists for such a dome.
    TestClient later(broker_.port(), "later");
    later.subscribe("homeassistant/#");
    EXPECT_TRUE(later.wait_for([](const Message& m) {
        return m.topic == "homeassistant/select/vesk_north_2/preset/config" && m.retained &&
               m.payload.find(R"("options":["1 Preset 1","2 Preset 2","3 Preset 3","4 Preset 4",)"
                              R"("5 Preset 5","6 Preset 6","7 Preset 7","8 Preset 8"])") !=
                   std::string::npos;
    }));
}

TEST(MqttAcl, AnotherSitesClientNeitherReadsNorCommandsTheDomes) {
    // Own fixture: the users and the ACL exist before the broker reads them.
    test::TempWorkdir folder;
    std::ofstream(folder.path() / "acl") << "user north\ntopic readwrite vesk/north/#\n"
                                         << "user south\ntopic readwrite vesk/south/#\n";
    // The broker's own tool writes its password file; the paths are the test's own folder.
    // NOLINTNEXTLINE(cert-env33-c)
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + (folder.path() / "passwords").string() +
                           " north north-secret-1 && mosquitto_passwd -b " +
                           (folder.path() / "passwords").string() + " south south-secret-2")
                              .c_str()),
              0);
    std::ofstream(folder.path() / "north-password") << "north-secret-1\n";
    test::Broker broker(folder.path(), "acl",
                        "allow_anonymous false\npassword_file " +
                            (folder.path() / "passwords").string() + "\nacl_file " +
                            (folder.path() / "acl").string() + "\n");
    test::SimulatedDome dome({"--read-rate", "480"});
    ServeConfig config;
    config.library = VESK_LIBRARY;
    LineConfig line;
    line.device = dome.path;
    line.domes = {DomeTarget{1, 1001}};
    config.lines = {line};
    config.mqtt.enabled = true;
    config.mqtt.host = "127.0.0.1";
    config.mqtt.port = static_cast<uint16_t>(broker.port());
    config.mqtt.site = "north";
    config.mqtt.username = "north";
    config.mqtt.passwordFile = (folder.path() / "north-password").string();
    EventHub events;
    ManualClock clock;
    Bridge bridge(config, events, clock);
    MqttFront front(config, bridge, events, [] { return kNowMs; });
    front.start();

    TestClient own(broker.port(), "own", "north", "north-secret-1", "vesk/north/marker/");
    own.subscribe("vesk/#");
    ASSERT_TRUE(own.wait_for(kState1, "\"activity\":\"stopped\""));
    TestClient stranger(broker.port(), "stranger", "south", "south-secret-2", "vesk/south/marker/");
    ASSERT_TRUE(stranger.connected());
    stranger.subscribe("vesk/#");
    stranger.publish(kCommand1, json{{"command", "move"}, {"direction", "left"}}.dump());
    // A command of the site's own user is done; the stranger's, sent before it, never was.
    own.publish(kCommand1, json{{"command", "preset"}, {"preset", 4}, {"client", "desk"}}.dump());
    ASSERT_TRUE(own.wait_for(kState1, "\"activity\":\"preset\""));
    std::this_thread::sleep_for(300ms);  // what the stranger might still get
    for (const Message& m : stranger.messages()) {
        EXPECT_FALSE(m.topic.starts_with("vesk/north/")) << m.topic << " " << m.payload;
    }
    for (const Message& m : own.messages()) {
        EXPECT_EQ(m.payload.find("\"activity\":\"moving\""), std::string::npos) << m.payload;
    }
}

// One site's bridge with its dome, its events and its clock, on a broker. The sites share this
// process's driver library, so each has a line number of its own.
struct Site {
    Site(const std::string& name, int port, uint32_t lineNumber) {
        config.library = VESK_LIBRARY;
        LineConfig line;
        line.device = dome.path;
        line.lineNumber = lineNumber;
        line.domes = {DomeTarget{1, 1001}};
        config.lines = {line};
        config.mqtt.enabled = true;
        config.mqtt.host = "127.0.0.1";
        config.mqtt.port = static_cast<uint16_t>(port);
        config.mqtt.site = name;
        bridge = std::make_unique<Bridge>(config, events, clock);
        EXPECT_TRUE(clock.await_waiters(1));
        front = std::make_unique<MqttFront>(config, *bridge, events, [] { return kNowMs; });
        front->start();
    }
    bool frame_sent(const std::string& what) {
        const auto bound = std::chrono::steady_clock::now() + test::kWorkerBound;
        while (std::chrono::steady_clock::now() < bound) {
            uint64_t missed = 0;
            for (const auto& event : events.wait_after(cursor, 100ms, missed)) {
                if (event->type != "frame") continue;
                if (json::parse(event->data)["meaning"].get<std::string>().starts_with(what)) return true;
            }
        }
        return false;
    }

    test::SimulatedDome dome{{"--read-rate", "480"}};
    ServeConfig config;
    EventHub events;
    ManualClock clock;
    uint64_t cursor = 0;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<MqttFront> front;
};

TEST(MqttSites, TwoSitesOnACentralBrokerOneThroughItsOwnBridgedBroker) {
    test::TempWorkdir folder;
    test::Broker centre(folder.path(), "centre");
    // North's own broker carries its topics to and from the centre with mosquitto's bridge.
    test::Broker local(folder.path(), "north",
                       "allow_anonymous true\nconnection centre\naddress 127.0.0.1:" +
                           std::to_string(centre.port()) +
                           "\ncleansession true\nrestart_timeout 1\n"
                           "topic vesk/north/availability out 1\n"
                           "topic vesk/north/dome/+/state out 1\n"
                           "topic vesk/north/reply/# out 1\n"
                           "topic vesk/north/dome/+/command in 1\n");
    Site north("north", local.port(), 1);
    Site south("south", centre.port(), 2);

    TestClient control(centre.port(), "control");
    control.subscribe("vesk/#");
    ASSERT_TRUE(control.wait_for("vesk/north/dome/1/state", "\"activity\":\"stopped\""));
    ASSERT_TRUE(control.wait_for("vesk/south/dome/1/state", "\"activity\":\"stopped\""));

    // From the centre to both sites.
    control.publish("vesk/south/dome/1/command", json{{"command", "preset"}, {"preset", 5}}.dump());
    EXPECT_TRUE(south.frame_sent("go to preset 5"));
    control.publish("vesk/north/dome/1/command",
                    json{{"command", "move"}, {"direction", "up"}, {"lease_ms", 1000},
                         {"client", "centre"}}.dump());
    EXPECT_TRUE(north.frame_sent("move up"));
    EXPECT_TRUE(control.wait_for("vesk/north/dome/1/state", "\"holder\":\"centre@mqtt\""));

    // The link goes: the centre's move stops at its lease's end, and the site's own broker
    // still carries local commands.
    centre.kill();
    ASSERT_TRUE(north.clock.advance(1000ms));
    EXPECT_TRUE(north.frame_sent("move stop"));
    TestClient onSite(local.port(), "on-site");
    onSite.publish("vesk/north/dome/1/command", json{{"command", "aux"}, {"aux", 2}}.dump());
    EXPECT_TRUE(north.frame_sent("auxiliary 2"));
}

}  // namespace
}  // namespace vesk::tool::serve
