// A mosquitto broker of the test's own on a free loopback port, and a small MQTT client that
// keeps every message it gets, for the MQTT front's tests.
#ifndef VESK_TESTS_SERVE_MQTT_BROKER_H
#define VESK_TESTS_SERVE_MQTT_BROKER_H

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/eventually.h"

namespace vesk::test {

inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool port_answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// mosquitto with the lines given (after its listener), in folder; start() again after kill()
// brings it back on the same port, with nothing retained.
class Broker {
public:
    Broker(std::filesystem::path folder, std::string name, std::string extra = "allow_anonymous true\n")
        : folder_(std::move(folder)), name_(std::move(name)), extra_(std::move(extra)),
          port_(free_port()) {
        start();
    }

    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

    void start() {
        const auto conf = folder_ / (name_ + ".conf");
        std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                            << "persistence false\n"
                            << (::geteuid() == 0 ? "user root\n" : "") << extra_;
        process_ = std::make_unique<ChildProcess>(VESK_MOSQUITTO,
                                                  std::vector<std::string>{"-c", conf.string()});
        // A broker that never answers shows in the test's first wait for a message.
        eventually([this] { return port_answers(port_); }, std::chrono::seconds(20),
                   std::chrono::milliseconds(20));
    }
    void kill() { process_.reset(); }
    std::string log() const { return process_ ? process_->err() + process_->out() : ""; }

private:
    std::filesystem::path folder_;
    std::string name_;
    std::string extra_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// An MQTT 5 client on its own network thread.
class TestClient {
public:
    // markers: where the client may publish what tells it that a subscription is in place.
    explicit TestClient(int port, const std::string& id, const std::string& user = "",
                        const std::string& password = "", std::string markers = "test/marker/")
        : markerPrefix_(std::move(markers)) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.c_str(), true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
        mosquitto_connect_v5_callback_set(mosq_, [](mosquitto*, void* self, int rc, int,
                                                    const mosquitto_property*) {
            auto* client = static_cast<TestClient*>(self);
            std::lock_guard lock(client->mutex_);
            client->connected_ = rc == 0;
            client->changed_.notify_all();
        });
        mosquitto_message_v5_callback_set(mosq_, [](mosquitto*, void* self,
                                                    const mosquitto_message* m,
                                                    const mosquitto_property*) {
            auto* client = static_cast<TestClient*>(self);
            std::lock_guard lock(client->mutex_);
            client->messages_.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload),
                                       static_cast<std::size_t>(m->payloadlen)),
                 m->retain});
            client->changed_.notify_all();
        });
        mosquitto_connect(mosq_, "127.0.0.1", port, 10);
        mosquitto_loop_start(mosq_);
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, test::kWorkerBound, [this] { return connected_; });
    }
    ~TestClient() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    // Subscribes and waits until the broker has granted it.
    void subscribe(const std::string& pattern) {
        mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 1);
        // A round trip through the broker: our own marker comes back once the subscription is
        // in place (the broker handles a client's packets in order).
        const std::string marker = markerPrefix_ + std::to_string(++markers_);
        mosquitto_subscribe(mosq_, nullptr, marker.c_str(), 1);
        publish(marker, "x");
        wait_for([&](const Message& m) { return m.topic == marker; });
    }
    void publish(const std::string& topic, const std::string& payload, bool retain = false) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
    }
    // Waits, with a generous bound, for a message (kept or new) that matches.
    bool wait_for(const std::function<bool(const Message&)>& wanted,
                  std::chrono::milliseconds bound = test::kWorkerBound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            for (const Message& m : messages_) {
                if (wanted(m)) return true;
            }
            return false;
        });
    }
    bool wait_for(const std::string& topic, const std::string& part,
                  std::chrono::milliseconds bound = test::kWorkerBound) {
        return wait_for(
            [&](const Message& m) {
                return m.topic == topic && m.payload.find(part) != std::string::npos;
            },
            bound);
    }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::vector<Message> messages_;
    std::string markerPrefix_;
    int markers_ = 0;
};

}  // namespace vesk::test

#endif
