/*
 * Runs the MQTT front: start reads the password, builds the broker connection with an offline last
 * will and its handlers, and starts a follower thread that publishes state changes taken from the
 * event hub. Each connection subscribes to the command topic and republishes availability, every
 * dome's state and, if configured, discovery, all retained. A message on a dome's command topic is
 * refused if retained, then parsed, checked for a repeated id and an outlived lease, and only then
 * run; answers go to the sender's reply topic. publish_state is called from both the connection's
 * handlers and the follower thread, hence statesMutex_ around published_.
 */
#include "tools/serve/mqtt_front.h"

#include <chrono>

#include "tools/line/console.h"
#include "tools/mqtt/home_assistant_discovery.h"
#include "tools/mqtt/mqtt_config.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
// A Home Assistant move button moves this long, or the shortest lease allowed if longer.
constexpr std::chrono::milliseconds kShortMove{500};

// "desk" becomes "desk@mqtt"; every sender that names no client shares the holder "mqtt", so the
// bridge treats them as one holder.
std::string holder_of(const std::string& client) {
    return client.empty() ? "mqtt" : client + "@mqtt";
}

void say(const std::string& text) { print_line(timestamp() + "  mqtt: " + text); }

}  // namespace

// The default WallClock, against which sent_at is judged.
int64_t MqttFront::unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

MqttFront::MqttFront(const ServeConfig& config, Bridge& bridge, EventHub& events,
                     WallClock wallClock)
    : config_(config), events_(events), domes_(bridge), wallClock_(std::move(wallClock)),
      topics_(config.mqtt.topicPrefix, config.mqtt.site) {}

MqttFront::~MqttFront() { stop(); }

void MqttFront::start() {
    std::string password;
    if (!config_.mqtt.passwordFile.empty()) {
        try {
            password = mqtt::read_password_file(config_.mqtt.passwordFile);
        } catch (const mqtt::MqttConfigError& e) {
            throw ConfigError(e.what());
        }
    }
    mqtt::ConnectionHandlers handlers;
    handlers.connected = [this] { connected(); };
    handlers.disconnected = [](const std::string& why) {
        say("lost the broker (" + why + "); trying again");
    };
    handlers.failed = [this](const std::string& why) {
        // Said once, not at every retry of the back-off.
        if (why == lastFailure_) return;
        lastFailure_ = why;
        say("cannot connect to " + broker_url() + ": " + why + "; trying again");
    };
    handlers.message = [this](const mqtt::Received& message) { received(message); };
    connection_ = std::make_unique<mqtt::BrokerConnection>(
        config_.mqtt, password, mqtt::LastWill{topics_.availability(), kOffline},
        std::move(handlers));
    // The follower starts after connection_ exists, since its publish_state calls go through it.
    follower_ = std::thread([this] { follow_states(); });
    connection_->start();
    say("connecting to " + broker_url() + " as site " + config_.mqtt.site);
}

std::string MqttFront::broker_url() const {
    return std::string(config_.mqtt.tls ? "mqtts://" : "mqtt://") + config_.mqtt.host + ":" +
           std::to_string(config_.mqtt.port);
}

// The exchange makes a second call, such as the destructor's after an explicit stop, return at
// once. The follower sees stopping_ within one 250 ms wait, so the join is bounded by that wait.
void MqttFront::stop() {
    if (stopping_.exchange(true)) return;
    if (connection_) connection_->stop(kOffline);
    if (follower_.joinable()) follower_.join();
}

// Clearing lastFailure_ lets the next failure be reported again. always is true here so every
// state is republished after a reconnection even when unchanged.
void MqttFront::connected() {
    lastFailure_.clear();
    say("connected; commands on " + topics_.commands());
    connection_->subscribe(topics_.commands());
    connection_->publish(topics_.availability(), kOnline, true);
    for (const mqtt::DiscoveredDome& dome : domes_.domes()) {
        publish_state(dome.key, domes_.state(dome.key), true);
    }
    if (config_.mqtt.discovery) publish_discovery();
}

void MqttFront::publish_discovery() {
    // With shortest 1000 ms the 500 ms button becomes 1000 ms; std::clamp needs shortest no
    // greater than longest.
    const auto shortMove = std::clamp(kShortMove, config_.lease.shortest, config_.lease.longest);
    for (const mqtt::DiscoveredDome& dome : domes_.domes()) {
        for (const mqtt::DiscoveryMessage& message :
             mqtt::discovery_messages(config_.mqtt, topics_, dome, shortMove)) {
            connection_->publish(message.topic, message.payload, true);
        }
    }
}

void MqttFront::received(const mqtt::Received& message) {
    // A topic that names no dome's command topic is dropped without a reply.
    const std::optional<std::string> key = topics_.dome_of_command(message.topic);
    if (!key) return;
    if (message.retained) {
        // Obeyed, it would move the dome again at every reconnection of every bridge.
        reply(client_named_in(message.payload),
              {{"dome", *key},
               {"refusal", "retained"},
               {"error", "a retained command is never obeyed: publish commands without retain"}});
        return;
    }
    obey(*key, message.payload);
}

// The order is parse, repeated id, lease age, run: a repeat is answered as a duplicate without
// being judged or run again.
void MqttFront::obey(const std::string& key, const std::string& payload) {
    MqttCommand command;
    try {
        command = parse_mqtt_command(payload, config_.lease);
    } catch (const BadRequest& e) {
        reply(client_named_in(payload), {{"dome", key}, {"refusal", "bad-request"}, {"error", e.what()}});
        return;
    }
    json answer = {{"dome", key}};
    if (command.id) answer["id"] = *command.id;
    if (command.id) {
        std::lock_guard lock(idsMutex_);
        if (!ids_.first_time(command.client, *command.id)) {
            answer["duplicate"] = true;  // done already: a QoS 1 delivery made twice
            reply(command.client, answer);
            return;
        }
    }
    // For sent_at 1000, now 2500 and a 1000 ms lease, the error reads "sent 1500 ms ago, longer
    // than its lease of 1000 ms". The clock is read again for the text, so the age shown may
    // differ slightly from the one judged.
    if (outlived_lease(command, wallClock_())) {
        answer["refusal"] = "expired";
        answer["error"] = "the move was sent " +
                          std::to_string(wallClock_() - *command.sentAtMs) +
                          " ms ago, longer than its lease of " +
                          std::to_string(command.lease.count()) + " ms: dropped";
        reply(command.client, answer);
        return;
    }
    // Refusals are always answered; a success is answered only when the command carried an id.
    const MqttOutcome outcome = domes_.run(key, command, holder_of(command.client));
    if (!outcome.ok()) {
        answer["refusal"] = outcome.refusal;
        answer["error"] = outcome.error;
        reply(command.client, answer);
    } else if (command.id) {
        answer["ok"] = true;
        reply(command.client, answer);
    }
}

void MqttFront::reply(const std::string& client, const json& answer) {
    connection_->publish(topics_.reply(client), answer.dump(), false);
}

// published_[key] makes an empty entry the first time, so the first real payload always differs.
// last changes only when publish reports success, so a failed publish is tried again on the next
// event even if the state is the same.
void MqttFront::publish_state(const std::string& key, const json& state, bool always) {
    if (state.is_null()) return;
    const std::string payload = state.dump();
    std::lock_guard lock(statesMutex_);
    std::string& last = published_[key];
    if (!always && last == payload) return;
    // QoS 0: a state still waiting for its acknowledgement when the broker went away would be
    // sent again after the reconnection's fresh states and leave a stale one retained.
    if (connection_->publish(topics_.state(key), payload, true, 0)) last = payload;
}

// The cursor starts at the newest event, so only changes after start are followed.
void MqttFront::follow_states() {
    uint64_t cursor = events_.newest();
    while (!stopping_ && !events_.closed()) {
        uint64_t missed = 0;
        const auto events = events_.wait_after(cursor, 250ms, missed);
        // When events were missed, each dome's state is read back from the bridge instead, so no
        // change is lost; unchanged ones are skipped by publish_state.
        if (missed > 0) {
            for (const mqtt::DiscoveredDome& dome : domes_.domes()) {
                publish_state(dome.key, domes_.state(dome.key), false);
            }
        }
        for (const auto& event : events) {
            if (event->type != "state") continue;
            // Parsed without exceptions: malformed data gives a discarded value that is_object
            // rejects.
            const json dome = json::parse(event->data, nullptr, false);
            if (!dome.is_object() || !dome.contains("key")) continue;
            publish_state(dome["key"].get<std::string>(), MqttDomes::state_of(dome), false);
        }
    }
}

}  // namespace vesk::tool::serve
