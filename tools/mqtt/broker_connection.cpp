/*
 * Wraps one libmosquitto client for BrokerConnection. The constructor creates the client with this
 * object as its user data, applies MQTT 5, credentials, TLS, the retained last will and the
 * reconnection back-off, then registers the static BrokerCallbacks, which cast that user data back
 * and pass events to the ConnectionHandlers. start begins an asynchronous connect and the network
 * thread; the callbacks set and clear connected_, which gates publish; stop publishes a final will
 * payload, disconnects with the will and joins the thread, and the destructor calls stop when
 * start succeeded.
 */
#include "tools/mqtt/broker_connection.h"

#include <mutex>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace vesk::tool::mqtt {
namespace {

constexpr unsigned kFirstRetryS = 1;
constexpr unsigned kLongestRetryS = 30;

// mosquitto_lib_init runs at most once per process, however many connections are made and from
// whichever threads.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string error_text(int rc) {
    // MOSQ_ERR_ERRNO gets a fixed text instead of the library's.
    if (rc == MOSQ_ERR_ERRNO) return "a system error";
    return mosquitto_strerror(rc);
}

// Turns any code other than success into a BrokerError naming the step, e.g. "TLS files: ...".
void check(int rc, const std::string& what) {
    if (rc != MOSQ_ERR_SUCCESS) throw BrokerError(what + ": " + error_text(rc));
}

}  // namespace

struct BrokerCallbacks {
    static void connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        auto* connection = static_cast<BrokerConnection*>(self);
        // A refused connection leaves connected_ false and is reported through disconnected with
        // the broker's reason; connected is not called.
        if (rc != 0) {
            if (connection->handlers_.disconnected) {
                connection->handlers_.disconnected(std::string("the broker refused: ") +
                                                   mosquitto_reason_string(rc));
            }
            return;
        }
        connection->connected_ = true;
        if (connection->handlers_.connected) connection->handlers_.connected();
    }

    static void disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
        auto* connection = static_cast<BrokerConnection*>(self);
        // exchange clears the flag and reports only when a session had been up, so a disconnect
        // after a refused attempt is not reported a second time.
        const bool was = connection->connected_.exchange(false);
        if (was && connection->handlers_.disconnected) {
            connection->handlers_.disconnected(rc == 0 ? "disconnected" : error_text(rc));
        }
    }

    static void log(mosquitto*, void* self, int level, const char* text) {
        auto* connection = static_cast<BrokerConnection*>(self);
        // Only error-level log lines reach explain, and only when a failed handler is set; explain
        // returns nothing for a line that repeats the reason of the one before.
        if (level != MOSQ_LOG_ERR || text == nullptr || !connection->handlers_.failed) return;
        if (auto why = connection->failure_.explain(text)) connection->handlers_.failed(*why);
    }

    static void message(mosquitto*, void* self, const mosquitto_message* message,
                        const mosquitto_property*) {
        auto* connection = static_cast<BrokerConnection*>(self);
        if (!connection->handlers_.message) return;
        Received received;
        received.topic = message->topic;
        // An empty message leaves payload empty.
        if (message->payloadlen > 0) {
            received.payload.assign(static_cast<const char*>(message->payload),
                                    static_cast<std::size_t>(message->payloadlen));
        }
        // A message past its MQTT 5 expiry never gets here: the broker drops it.
        received.retained = message->retain;
        connection->handlers_.message(received);
    }
};

BrokerConnection::BrokerConnection(const MqttSettings& settings, const std::string& password,
                                   const LastWill& will, ConnectionHandlers handlers)
    : settings_(settings), will_(will), handlers_(std::move(handlers)), failure_(settings.host) {
    init_library();
    // Without a configured client id, the id is "vesk-" plus the site, e.g. "vesk-yard".
    const std::string id = settings.clientId.empty() ? "vesk-" + settings.site : settings.clientId;
    // A clean start: nothing sent while the bridge was away is kept for it, so no stale move
    // waits in the broker for its return.
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) throw BrokerError("cannot make an MQTT client");
    // Any failing option destroys the client before the exception leaves, since no destructor runs
    // for a constructor that throws.
    try {
        check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
              "MQTT 5");
        if (!settings.username.empty()) {
            check(mosquitto_username_pw_set(mosq_, settings.username.c_str(),
                                            password.empty() ? nullptr : password.c_str()),
                  "user name");
        }
        if (settings.tls) {
            // With a CA file set, it alone is trusted; without one, the certificates under
            // /etc/ssl/certs are.
            const char* caFile = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
            const char* caPath = settings.caFile.empty() ? "/etc/ssl/certs" : nullptr;
            check(mosquitto_tls_set(mosq_, caFile, caPath,
                                    settings.certFile.empty() ? nullptr : settings.certFile.c_str(),
                                    settings.keyFile.empty() ? nullptr : settings.keyFile.c_str(),
                                    nullptr),
                  "TLS files");
            // The broker's certificate and its name are checked: no way to turn that off.
            check(mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr), "TLS options");
            check(mosquitto_tls_insecure_set(mosq_, false), "TLS host name check");
        }
        // The will is sent at QoS 1 and retained.
        check(mosquitto_will_set_v5(mosq_, will_.topic.c_str(),
                                    static_cast<int>(will_.payload.size()), will_.payload.data(),
                                    1, true, nullptr),
              "last will");
        // The true argument makes the delay grow exponentially between the two bounds.
        check(mosquitto_reconnect_delay_set(mosq_, kFirstRetryS, kLongestRetryS, true),
              "reconnection");
    } catch (...) {
        mosquitto_destroy(mosq_);
        throw;
    }
    // Callbacks are registered only once every option has succeeded.
    mosquitto_connect_v5_callback_set(mosq_, &BrokerCallbacks::connect);
    mosquitto_disconnect_v5_callback_set(mosq_, &BrokerCallbacks::disconnect);
    mosquitto_message_v5_callback_set(mosq_, &BrokerCallbacks::message);
    // A refused certificate calls neither of the callbacks above: the library only logs it.
    mosquitto_log_callback_set(mosq_, &BrokerCallbacks::log);
}

// A started connection is stopped with the will's own payload, the same state the broker would
// publish for a lost bridge.
BrokerConnection::~BrokerConnection() {
    if (started_) stop(will_.payload);
    mosquitto_destroy(mosq_);
}

void BrokerConnection::start() {
    // A broker out of reach now is tried again by the network thread, as after any loss.
    (void)mosquitto_connect_bind_async(mosq_, settings_.host.c_str(), settings_.port,
                                       settings_.keepAliveS, nullptr);
    // Only a failure to start the network thread throws; started_ is set only once it runs.
    check(mosquitto_loop_start(mosq_), "the MQTT network thread");
    started_ = true;
}

void BrokerConnection::stop(const std::string& lastPayload) {
    if (!started_) return;
    // started_ is cleared first, so a second stop, or the destructor after stop, does nothing.
    started_ = false;
    // The final payload is published retained only while connected; otherwise only the will
    // carries the state.
    if (connected_) publish(will_.topic, lastPayload, true);
    // Reason 0x04: the broker publishes the will as well, in case the message above is lost.
    mosquitto_disconnect_v5(mosq_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
    // The false argument waits for the network thread to end after the disconnect instead of
    // cancelling it.
    mosquitto_loop_stop(mosq_, false);
    connected_ = false;
}

bool BrokerConnection::publish(const std::string& topic, const std::string& payload, bool retain,
                               int qos) {
    // False both when not connected and when libmosquitto refuses to queue the message.
    if (!connected_) return false;
    return mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), qos, retain, nullptr) == MOSQ_ERR_SUCCESS;
}

bool BrokerConnection::subscribe(const std::string& pattern, int qos) {
    // No connected check here, unlike publish: libmosquitto's result alone decides.
    return mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), qos, 0, nullptr) ==
           MOSQ_ERR_SUCCESS;
}

}  // namespace vesk::tool::mqtt
