// One MQTT 5 session with the broker, on libmosquitto's own network thread: TLS with the
// broker's certificate checked, a retained last will, and reconnection with a back-off that
// doubles from 1 s to 30 s. The handlers run on that thread.
#ifndef VESK_TOOLS_MQTT_BROKER_CONNECTION_H
#define VESK_TOOLS_MQTT_BROKER_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "tools/mqtt/connection_failure.h"
#include "tools/mqtt/mqtt_settings.h"

struct mosquitto;

namespace vesk::tool::mqtt {

class BrokerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
};

struct ConnectionHandlers {
    std::function<void()> connected;                          // after every (re)connection
    std::function<void(const std::string& why)> disconnected;  // the broker is out of reach
    // An attempt failed before the session began (a certificate refused, say), in plain words.
    std::function<void(const std::string& why)> failed;
    std::function<void(const Received&)> message;
};

// A message the broker publishes for the bridge when it loses the bridge.
struct LastWill {
    std::string topic;
    std::string payload;
};

class BrokerConnection {
public:
    // password is used for the session only: never logged. Throws BrokerError when the settings
    // cannot be applied (a TLS file that cannot be read, say).
    BrokerConnection(const MqttSettings& settings, const std::string& password,
                     const LastWill& will, ConnectionHandlers handlers);
    ~BrokerConnection();
    BrokerConnection(const BrokerConnection&) = delete;
    BrokerConnection& operator=(const BrokerConnection&) = delete;

    // Starts connecting and keeps at it in the background until stop.
    void start();
    // Publishes the will's topic with payload, then leaves the broker and joins the thread.
    void stop(const std::string& lastPayload);

    // Queued for the broker; false when not connected (the message is dropped: a state is
    // published again on reconnection anyway).
    bool publish(const std::string& topic, const std::string& payload, bool retain, int qos = 1);
    bool subscribe(const std::string& pattern, int qos = 1);
    bool connected() const { return connected_; }

private:
    friend struct BrokerCallbacks;  // libmosquitto's callbacks, in the source file

    MqttSettings settings_;
    LastWill will_;
    ConnectionHandlers handlers_;
    ConnectionFailure failure_;  // on the network thread only
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    bool started_ = false;
};

}  // namespace vesk::tool::mqtt

#endif
