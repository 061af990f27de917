// Feeds raw SOAP to the ONVIF front's handlers, with and without users, on each service path,
// with an Authorization header taken from the input; and the same bytes to the discovery probe
// reader, the xs:duration and xs:dateTime readers and the Digest header reader. The fake domes
// check what reaches them: every velocity within -1..1 and every lease within its bounds.
//
// Input: a selector byte (bit 0: users, bits 1-2: path, bit 3: an Authorization line), the
// Authorization line up to the first newline when asked for, then the body.

#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "tools/onvif/discovery_messages.h"
#include "tools/onvif/http_digest.h"
#include "tools/onvif/onvif_service.h"
#include "tools/onvif/xml_time.h"

namespace {

using namespace vesk::tool::onvif;
using vesk::fuzz::fail;

constexpr std::chrono::milliseconds kShortest{200};
constexpr std::chrono::milliseconds kLongest{5000};

void check_component(const std::optional<double>& value) {
    if (value && (*value < -1 || *value > 1)) fail("velocity out of -1..1 reached a dome");
}

class CheckingDomes final : public DomeControl {
public:
    std::vector<DomeEntry> domes() override { return {{"1", "Dome 1"}, {"2.1", "Dome 2.1"}}; }
    ControlResult move(const std::string& key, const std::string&, const Velocity& v,
                       std::chrono::milliseconds lease) override {
        known(key);
        check_component(v.pan);
        check_component(v.tilt);
        check_component(v.zoom);
        if (lease < kShortest || lease > kLongest) fail("lease out of bounds reached a dome");
        return {};
    }
    ControlResult stop(const std::string& key, const std::string&, bool, bool) override {
        known(key);
        return {};
    }
    ControlResult go_to_preset(const std::string& key, const std::string&, int preset) override {
        known(key);
        if (preset < 1 || preset > 255) fail("preset out of 1..255 reached a dome");
        return {};
    }
    ControlResult auxiliary(const std::string& key, const std::string&, int aux) override {
        known(key);
        if (aux < 0 || aux > 255) fail("aux out of 0..255 reached a dome");
        return {};
    }
    std::optional<DomeState> state(const std::string& key) override {
        known(key);
        return DomeState{};
    }

private:
    static void known(const std::string& key) {
        if (key != "1" && key != "2.1") fail("a dome that does not exist was driven: " + key);
    }
};

struct Front {
    CheckingDomes domes;
    PresetNames presets{"", 9};
    vesk::tool::ManualClock clock{WallClock::time_point(std::chrono::seconds(1797314400))};
    std::unique_ptr<OnvifService> open;
    std::unique_ptr<OnvifService> guarded;

    Front() {
        OnvifSetup setup;
        setup.settings.homePreset = 9;
        setup.settings.streamUris["1"] = "rtsp://192.0.2.1/1";
        setup.timeouts = {std::chrono::milliseconds(1000), kShortest, kLongest};
        setup.fallbackHost = "127.0.0.1:8080";
        setup.mostBodyBytes = std::size_t{16} * 1024;  // as the bridge's HTTP server reads
        open = std::make_unique<OnvifService>(setup, domes, presets, clock);
        setup.users = Credentials(std::map<std::string, std::string>{{"admin", "secret"}});
        guarded = std::make_unique<OnvifService>(setup, domes, presets, clock);
    }
};

Front& front() {
    static Front instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    front();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vesk::fuzz::Input in(data, size);
    const uint8_t selector = in.byte();
    static const char* const kPaths[] = {"/onvif/device_service", "/onvif/media_service",
                                         "/onvif/ptz_service", "/onvif/ptz_service?x"};
    vesk::tool::http::Request request;
    request.method = "POST";
    request.target = kPaths[(selector >> 1) & 3];
    request.remote = "127.0.0.1";
    request.headers.emplace_back("Host", "127.0.0.1:8080");
    std::string body = in.rest();
    if ((selector & 8) != 0) {
        const std::size_t line = body.find('\n');
        request.headers.emplace_back("Authorization", body.substr(0, line));
        body = line == std::string::npos ? std::string() : body.substr(line + 1);
    }
    request.body = body;
    Front& f = front();
    OnvifService& service = (selector & 1) != 0 ? *f.guarded : *f.open;
    // As the HTTP server asks before it routes: looked at first, then handled.
    (void)service.signed_in_stop(request);
    const vesk::tool::http::Response response = service.handle(request);
    if (response.status < 200 || response.status > 599) fail("status out of range");
    if (response.body.empty()) fail("an answer without a body");

    (void)matching_probe(body, {"onvif://www.onvif.org/type/ptz"});
    (void)parse_duration(body.substr(0, 64));
    (void)parse_date_time(body.substr(0, 64));
    (void)parse_digest_authorization(body.substr(0, 512));
    return 0;
}
