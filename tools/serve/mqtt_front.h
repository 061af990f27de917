// `vesk serve` as a client of an MQTT broker, beside the HTTP and ONVIF fronts and through the
// same bridge: it takes each dome's commands from its command topic, publishes each dome's state
// (retained) when it changes, the site's availability (retained, with the broker's last will)
// and, when asked, Home Assistant's discovery messages. After every reconnection it publishes
// availability, states and discovery again.
// A move is a lease like any other, so losing the broker stops every dome it moved within its
// lease. A retained command is never obeyed, a move older than its lease (by its sent_at) is
// dropped, and a command whose id was seen already is done once.
#ifndef VESK_TOOLS_SERVE_MQTT_FRONT_H
#define VESK_TOOLS_SERVE_MQTT_FRONT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/mqtt/broker_connection.h"
#include "tools/mqtt/recent_ids.h"
#include "tools/mqtt/site_topics.h"
#include "tools/serve/event_hub.h"
#include "tools/serve/mqtt_domes.h"
#include "tools/serve/serve_config.h"

namespace vesk::tool::serve {

class MqttFront {
public:
    // Unix time in milliseconds: what a command's sent_at is measured against.
    using WallClock = std::function<int64_t()>;
    static int64_t unix_ms();

    MqttFront(const ServeConfig& config, Bridge& bridge, EventHub& events,
              WallClock wallClock = &MqttFront::unix_ms);
    ~MqttFront();
    MqttFront(const MqttFront&) = delete;
    MqttFront& operator=(const MqttFront&) = delete;

    // Reads the password file and starts connecting (again and again, until stop). Throws
    // ConfigError for a password file it cannot read, mqtt::BrokerError for TLS files.
    void start();
    // Publishes offline, leaves the broker and ends its threads.
    void stop();

private:
    void connected();
    void received(const mqtt::Received& message);
    void obey(const std::string& key, const std::string& payload);
    void reply(const std::string& client, const nlohmann::json& answer);
    // Publishes a dome's state when it differs from what was published last (or always).
    void publish_state(const std::string& key, const nlohmann::json& state, bool always);
    void publish_discovery();
    void follow_states();
    std::string broker_url() const;

    ServeConfig config_;
    EventHub& events_;
    MqttDomes domes_;
    WallClock wallClock_;
    mqtt::SiteTopics topics_;
    std::unique_ptr<mqtt::BrokerConnection> connection_;
    std::atomic<bool> stopping_{false};
    std::thread follower_;
    std::string lastFailure_;  // the network thread's

    std::mutex statesMutex_;
    std::map<std::string, std::string> published_;  // the last state of each dome, as sent

    std::mutex idsMutex_;
    mqtt::RecentIds ids_;
};

}  // namespace vesk::tool::serve

#endif
