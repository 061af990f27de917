// An ONVIF service over fake domes, with a clock the test sets, and helpers to send it SOAP
// and read what it answers.
#ifndef VESK_TESTS_ONVIF_ONVIF_FIXTURE_H
#define VESK_TESTS_ONVIF_ONVIF_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/onvif/onvif_service.h"
#include "tools/onvif/xml_tree.h"

namespace vesk::tool::onvif::test {

// Records what the front asks of the domes "1" and "2.3".
class FakeDomes final : public DomeControl {
public:
    struct Move {
        std::string key;
        std::string client;
        Velocity velocity;
        std::chrono::milliseconds lease{};
    };
    struct Stop {
        std::string key;
        bool panTilt = false;
        bool zoom = false;
    };

    std::vector<DomeEntry> domes() override { return {{"1", "Dome 1"}, {"2.3", "Dome 2.3"}}; }
    ControlResult move(const std::string& key, const std::string& client, const Velocity& v,
                       std::chrono::milliseconds lease) override {
        moves.push_back({key, client, v, lease});
        return next;
    }
    ControlResult stop(const std::string& key, const std::string&, bool panTilt, bool zoom) override {
        stops.push_back({key, panTilt, zoom});
        return next;
    }
    ControlResult go_to_preset(const std::string& key, const std::string&, int preset) override {
        presets.emplace_back(key, preset);
        return next;
    }
    ControlResult auxiliary(const std::string& key, const std::string&, int aux) override {
        aux_commands.emplace_back(key, aux);
        return next;
    }
    std::optional<DomeState> state(const std::string& key) override {
        if (key != "1" && key != "2.3") return std::nullopt;
        return key == "1" ? DomeState{true, false} : DomeState{false, true};
    }

    std::vector<Move> moves;
    std::vector<Stop> stops;
    std::vector<std::pair<std::string, int>> presets;
    std::vector<std::pair<std::string, int>> aux_commands;
    ControlResult next;
};

struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
    http::Fields headers;
    std::optional<XmlElement> envelope;

    // The first child of the Body.
    const XmlElement* operation() const;
    // "s:Sender" or "s:Receiver" and the ter: subcodes, outermost first; empty when no fault.
    std::vector<std::string> fault_codes() const;
    std::string fault_reason() const;
};

inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "s3cret pass";

class OnvifTest : public ::testing::Test {
protected:
    // Without users unless the test asks for them.
    void start(bool withUsers = false, std::string presetsFile = {});

    Answer post(const std::string& bodyXml, const std::string& headerXml = {},
                http::Fields headers = {}, const std::string& path = "/onvif/ptz_service");
    Answer send(const http::Request& request);

    static std::string envelope(const std::string& bodyXml, const std::string& headerXml = {});
    // A UsernameToken header with PasswordDigest for nonce and created.
    static std::string security_header(const std::string& user, const std::string& password,
                                       const std::string& nonce, const std::string& created);

    FakeDomes domes_;
    // The service's time of day when start() makes it; its clock moves on from there.
    WallClock::time_point wallStart_ = WallClock::time_point(std::chrono::seconds(1796000000));
    std::unique_ptr<ManualClock> clock_;
    OnvifSettings settings_;
    PresetDefaults presetDefaults_;
    std::unique_ptr<PresetNames> presets_;
    std::unique_ptr<OnvifService> service_;
};

}  // namespace vesk::tool::onvif::test

#endif
