// The MQTT front's parts without a broker: the [mqtt] section, the command payloads, the age
// of a move, the ids seen, the topics and Home Assistant's discovery messages.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "boundary/driver_interface.h"
#include "support/temp_workdir.h"
#include "tools/mqtt/connection_failure.h"
#include "tools/mqtt/home_assistant_discovery.h"
#include "tools/mqtt/mqtt_config.h"
#include "tools/mqtt/recent_ids.h"
#include "tools/mqtt/site_topics.h"
#include "tools/serve/mqtt_command.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

mqtt::MqttSettings read_section(const std::string& text) {
    mqtt::MqttSettings settings;
    const toml::table root = toml::parse(text);
    mqtt::read_mqtt_settings(*root["mqtt"].as_table(), settings);
    return settings;
}

TEST(MqttConfig, ReadsTheSectionAndTheBrokersUrl) {
    const mqtt::MqttSettings s = read_section(R"([mqtt]
broker = "mqtts://broker.example:8884"
site = "north-1"
client_id = "vesk-north"
ca_file = "/etc/vesk/ca.pem"
username = "north"
password_file = "/etc/vesk/mqtt-password"
discovery = true
keep_alive_s = 20
)");
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.tls);
    EXPECT_EQ(s.host, "broker.example");
    EXPECT_EQ(s.port, 8884);
    EXPECT_EQ(s.site, "north-1");
    EXPECT_EQ(s.clientId, "vesk-north");
    EXPECT_EQ(s.caFile, "/etc/vesk/ca.pem");
    EXPECT_EQ(s.username, "north");
    EXPECT_EQ(s.passwordFile, "/etc/vesk/mqtt-password");
    EXPECT_TRUE(s.discovery);
    EXPECT_EQ(s.keepAliveS, 20);

    struct Url {
        const char* url;
        const char* host;
        int port;
        bool tls;
    };
    for (const Url& u : {Url{"mqtt://10.0.0.7", "10.0.0.7", 1883, false},
                         Url{"mqtts://hub", "hub", 8883, true},
                         Url{"mqtt://[::1]:1999", "::1", 1999, false}}) {
        mqtt::MqttSettings parsed;
        mqtt::parse_broker_url(u.url, parsed);
        EXPECT_EQ(parsed.host, u.host) << u.url;
        EXPECT_EQ(parsed.port, u.port) << u.url;
        EXPECT_EQ(parsed.tls, u.tls) << u.url;
    }
}

TEST(MqttConfig, RefusesWhatCannotRun) {
    struct Case {
        const char* section;
        const char* said;
    };
    for (const Case& c : {
             Case{"site = \"x\"", "mqtt.broker is missing"},
             Case{"broker = \"http://hub\"", "expected mqtt://"},
             Case{"broker = \"mqtt://user:secret@hub\"", "credentials go in"},
             Case{"broker = \"mqtt://hub:0\"", "1-65535"},
             Case{"broker = \"mqtt://hub\"\nsite = \"a/b\"", "mqtt.site"},
             Case{"broker = \"mqtt://hub\"\nsite = \"a+\"", "mqtt.site"},
             Case{"broker = \"mqtt://hub\"\nca_file = \"/ca.pem\"", "need an mqtts://"},
             Case{"broker = \"mqtts://hub\"\ncert_file = \"/c.pem\"", "go together"},
             Case{"broker = \"mqtt://hub\"\npassword_file = \"/p\"", "needs mqtt.username"},
             Case{"broker = \"mqtt://hub\"\nkeep_alive_s = 2", "5-600"},
             Case{"broker = \"mqtt://hub\"\ninsecure = true", "unknown setting mqtt.insecure"},
         }) {
        try {
            read_section(std::string("[mqtt]\n") + c.section + "\n");
            ADD_FAILURE() << c.section << ": accepted";
        } catch (const mqtt::MqttConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos)
                << c.section << ": " << e.what();
        }
    }
}

TEST(MqttConfig, ThePasswordFileGivesItsFirstLineAndNeverShowsIt) {
    test::TempWorkdir folder;
    std::ofstream("password") << "  s3cret-words \nsecond line\n";
    EXPECT_EQ(mqtt::read_password_file("password"), "s3cret-words");
    std::ofstream("empty") << "\n";
    try {
        mqtt::read_password_file("empty");
        ADD_FAILURE() << "an empty password file was accepted";
    } catch (const mqtt::MqttConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("empty"), std::string::npos);
    }
    EXPECT_THROW(mqtt::read_password_file("absent"), mqtt::MqttConfigError);
}

TEST(MqttCommands, ReadEachCommandWithItsFields) {
    const LeaseBounds lease{1000ms, 200ms, 5000ms};
    const MqttCommand move = parse_mqtt_command(
        R"({"command":"move","direction":"up-left","lease_ms":1500,"take":true,"first":40,
            "second":60,"client":"desk","id":"m-1","sent_at":1765800000123})",
        lease);
    EXPECT_EQ(move.kind, MqttCommand::Kind::Move);
    EXPECT_EQ(move.code, kUpLeft);
    EXPECT_EQ(move.lease, 1500ms);
    EXPECT_TRUE(move.take);
    EXPECT_EQ(move.first, 40);
    EXPECT_EQ(move.second, 60);
    EXPECT_EQ(move.client, "desk");
    EXPECT_EQ(move.id, "m-1");
    EXPECT_EQ(move.sentAtMs, 1765800000123);

    const MqttCommand lens = parse_mqtt_command(R"({"command":"move","direction":"iris-close"})", lease);
    EXPECT_EQ(lens.code, kIrisClose);
    EXPECT_EQ(lens.lease, 1000ms);  // the default
    EXPECT_FALSE(lens.first.has_value());

    EXPECT_EQ(parse_mqtt_command(R"({"command":"preset","preset":17})", lease).number, 17);
    EXPECT_EQ(parse_mqtt_command(R"({"command":"aux","aux":5})", lease).number, 5);
    const MqttCommand speed = parse_mqtt_command(R"({"command":"speed","first":20,"second":90})", lease);
    EXPECT_EQ(speed.first, 20);
    EXPECT_EQ(speed.second, 90);
    const MqttCommand tour = parse_mqtt_command(
        R"({"command":"tour-start","entries":[{"preset":3,"first":50,"second":60,"dwell_s":7}]})", lease);
    EXPECT_EQ(tour.tour, (std::vector<uint8_t>{1, 3, 50, 60, 7}));
    EXPECT_EQ(parse_mqtt_command(R"({"command":"tour-stop","id":42})", lease).id, "42");
}

TEST(MqttCommands, RefuseWhatIsWrongSayingWhat) {
    const LeaseBounds lease{1000ms, 200ms, 5000ms};
    struct Case {
        const char* payload;
        const char* said;
    };
    for (const Case& c : {
             Case{"", "must be a JSON object"},
             Case{"[1]", "must be a JSON object"},
             Case{"{\"command\":", "not valid JSON"},
             Case{R"({"direction":"up"})", "'command' is missing"},
             Case{R"({"command":"spin"})", "unknown command 'spin'"},
             Case{R"({"command":"move","direction":"sideways"})", "unknown direction"},
             Case{R"({"command":"move","direction":"up","lease_ms":199})", "out of range"},
             Case{R"({"command":"move","direction":"up","lease_ms":5001})", "out of range"},
             Case{R"({"command":"move","direction":"up","first":40})", "together"},
             Case{R"({"command":"move","direction":"up","take":"yes"})", "true or false"},
             Case{R"({"command":"stop","preset":1})", "unknown field 'preset'"},
             Case{R"({"command":"preset","preset":256})", "out of range"},
             Case{R"({"command":"speed","first":50})", "'second' is missing"},
             Case{R"({"command":"stop","client":"desk/1"})", "'client' must be"},
             Case{R"({"command":"stop","client":"desk 1"})", "'client' must be"},
             Case{R"({"command":"stop","id":""})", "'id' must be"},
             Case{R"({"command":"stop","sent_at":-1})", "out of range"},
         }) {
        try {
            parse_mqtt_command(c.payload, lease);
            ADD_FAILURE() << c.payload << ": accepted";
        } catch (const BadRequest& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos)
                << c.payload << ": " << e.what();
        }
    }
}

TEST(MqttCommands, AMoveOutlivesItsLeaseExactlyAtItsEnd) {
    MqttCommand move;
    move.kind = MqttCommand::Kind::Move;
    move.lease = 800ms;
    move.sentAtMs = 10'000;
    EXPECT_FALSE(outlived_lease(move, 10'799));
    EXPECT_TRUE(outlived_lease(move, 10'800));
    EXPECT_FALSE(outlived_lease(move, 9'000));  // a sender's clock ahead: just sent
    move.sentAtMs.reset();
    EXPECT_FALSE(outlived_lease(move, 99'999));  // without sent_at its age is unknown
    MqttCommand preset;
    preset.kind = MqttCommand::Kind::Preset;
    preset.sentAtMs = 10'000;
    EXPECT_FALSE(outlived_lease(preset, 99'999));  // not a lease
    EXPECT_EQ(client_named_in(R"({"client":"desk","command":"move"})"), "desk");
    EXPECT_EQ(client_named_in(R"({"client":"a/#"})"), "");
    EXPECT_EQ(client_named_in("not json"), "");
}

TEST(MqttParts, RecentIdsKnowARepeatPerClientWithinTheirCapacity) {
    mqtt::RecentIds ids(2);
    EXPECT_TRUE(ids.first_time("desk", "1"));
    EXPECT_FALSE(ids.first_time("desk", "1"));
    EXPECT_TRUE(ids.first_time("wall", "1"));  // another client's id 1
    EXPECT_TRUE(ids.first_time("desk", "2"));  // pushes desk's 1 out
    EXPECT_TRUE(ids.first_time("desk", "1"));
    EXPECT_FALSE(ids.first_time("desk", "2"));
}

TEST(MqttParts, AFailedConnectionIsSaidPlainlyOncePerCause) {
    // The library's error lines in the order one attempt logs them, and what each one says.
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> said;  // the text each said reason contains, in order
    };
    const std::string verify = "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed";
    const Case cases[] = {
        {{verify}, {"not signed by a trusted authority (mqtt.ca_file"}},
        {{"Error: host name verification failed.", verify}, {"not made out for broker.north"}},
        // Two attempts in a row: the wrong name each time, and never the follow-up line.
        {{"Error: host name verification failed.", verify, "Error: host name verification failed.",
          verify},
         {"not made out for broker.north", "not made out for broker.north"}},
        // A certificate refused after a host name that passed, on a later attempt.
        {{"Error: host name verification failed.", "Error: Connection refused", verify},
         {"not made out for broker.north", "Connection refused", "not signed by a trusted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        mqtt::ConnectionFailure failure("broker.north");
        std::vector<std::string> said;
        for (const std::string& line : c.lines) {
            if (auto why = failure.explain(line)) said.push_back(*why);
        }
        ASSERT_EQ(said.size(), c.said.size());
        for (std::size_t i = 0; i < said.size(); ++i) {
            EXPECT_NE(said[i].find(c.said[i]), std::string::npos) << said[i];
            EXPECT_FALSE(said[i].starts_with("Error: ")) << said[i];
        }
    }
}

TEST(MqttParts, TopicsOfASite) {
    const mqtt::SiteTopics topics("vesk", "north");
    EXPECT_EQ(topics.availability(), "vesk/north/availability");
    EXPECT_EQ(topics.state("2.1"), "vesk/north/dome/2.1/state");
    EXPECT_EQ(topics.command("7"), "vesk/north/dome/7/command");
    EXPECT_EQ(topics.commands(), "vesk/north/dome/+/command");
    EXPECT_EQ(topics.reply("desk"), "vesk/north/reply/desk");
    EXPECT_EQ(topics.reply(""), "vesk/north/errors");
    EXPECT_EQ(topics.dome_of_command("vesk/north/dome/2.1/command"), "2.1");
    for (const char* other : {"vesk/south/dome/1/command", "vesk/north/dome/1/state",
                              "vesk/north/dome//command", "vesk/north/dome/1/x/command"}) {
        EXPECT_FALSE(topics.dome_of_command(other).has_value()) << other;
    }
}

// The keys Home Assistant's MQTT discovery needs of each component, and the ones that tie an
// entity to its device and the site's availability.
TEST(MqttParts, DiscoveryGivesEachComponentTheKeysItNeeds) {
    mqtt::MqttSettings settings;
    settings.site = "north";
    const mqtt::SiteTopics topics("vesk", "north");
    const mqtt::DiscoveredDome dome{"2.1", "Gate", {{1, "Road"}, {4, "Door"}}};
    const auto messages = mqtt::discovery_messages(settings, topics, dome, 500ms);
    const std::map<std::string, std::vector<std::string>> needs = {
        {"button", {"command_topic", "payload_press"}},
        {"select", {"command_topic", "options", "command_template"}},
        {"number", {"command_topic", "state_topic", "min", "max", "step", "command_template"}},
        {"sensor", {"state_topic", "value_template"}},
    };
    std::map<std::string, json> byObject;
    std::set<std::string> uniqueIds;
    for (const mqtt::DiscoveryMessage& message : messages) {
        SCOPED_TRACE(message.topic);
        // PREFIX/COMPONENT/NODE/OBJECT/config
        std::vector<std::string> parts;
        std::stringstream topic(message.topic);
        for (std::string part; std::getline(topic, part, '/');) parts.push_back(part);
        ASSERT_EQ(parts.size(), 5u);
        EXPECT_EQ(parts[0], "homeassistant");
        EXPECT_EQ(parts[2], "vesk_north_2_1");
        EXPECT_EQ(parts[4], "config");
        const json entity = json::parse(message.payload);
        for (const std::string& key : needs.at(parts[1])) EXPECT_TRUE(entity.contains(key)) << key;
        EXPECT_EQ(entity["availability_topic"], "vesk/north/availability");
        EXPECT_EQ(entity["payload_available"], "online");
        EXPECT_EQ(entity["device"]["identifiers"], json::array({"vesk_north_2_1"}));
        EXPECT_TRUE(uniqueIds.insert(entity["unique_id"].get<std::string>()).second);
        if (entity.contains("command_topic")) {
            EXPECT_EQ(entity["command_topic"], "vesk/north/dome/2.1/command");
        }
        if (entity.contains("state_topic")) {
            EXPECT_EQ(entity["state_topic"], "vesk/north/dome/2.1/state");
        }
        byObject[parts[1] + "/" + parts[3]] = entity;
    }
    const LeaseBounds lease{1000ms, 200ms, 5000ms};
    // Every button's payload is a command the bridge takes.
    for (const auto& [object, entity] : byObject) {
        if (!object.starts_with("button/")) continue;
        EXPECT_NO_THROW(parse_mqtt_command(entity["payload_press"], lease)) << object;
    }
    const MqttCommand left = parse_mqtt_command(byObject.at("button/move_left")["payload_press"], lease);
    EXPECT_EQ(left.code, kLeft);
    EXPECT_EQ(left.lease, 500ms);
    EXPECT_EQ(parse_mqtt_command(byObject.at("button/preset_4")["payload_press"], lease).number, 4);
    EXPECT_FALSE(byObject.contains("button/preset_2"));  // only named presets get a button
    EXPECT_EQ(byObject.at("select/preset")["options"], json::array({"1 Road", "4 Door"}));
    EXPECT_TRUE(byObject.contains("button/stop"));
    EXPECT_TRUE(byObject.contains("number/speed"));
    EXPECT_TRUE(byObject.contains("sensor/activity"));
}

}  // namespace
}  // namespace vesk::tool::serve
