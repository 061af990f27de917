/*
 * Puts the ONVIF service behind the HTTP API: every ONVIF path gets POST and GET routes to the
 * service, each with a lane function that chooses the bridge lane a request waits in, and a
 * priority stop for signed-in stop requests. OnvifFront loads users when built; mount then builds
 * the device identity, the OnvifDomes adapter and the service on the bridge's clock.
 * start_discovery reads the port, identity and clock that mount stored, so it must come after
 * mount.
 */
#include "tools/serve/onvif_front.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "tools/onvif/device_identity.h"
#include "tools/onvif/device_scopes.h"

namespace vesk::tool::serve {

// Takes the first "profile_" token: in "profile_12.3<" the digits and dots "12.3", cut to 16
// characters, go to lane_of. No prefix, or a token lane_of does not know, falls back to
// kOnvifLane. With nothing after the token, find_first_not_of gives npos and min clamps it to the
// body's end.
std::string onvif_lane(Bridge& bridge, const std::string& body) {
    constexpr std::string_view kPrefix = "profile_";
    if (const std::size_t at = body.find(kPrefix); at != std::string::npos) {
        const std::size_t start = at + kPrefix.size();
        const std::size_t end = std::min(body.find_first_not_of("0123456789.", start), body.size());
        std::string lane = bridge.lane_of(body.substr(start, std::min<std::size_t>(end - start, 16)));
        if (!lane.empty()) return lane;
    }
    return kOnvifLane;
}

std::string onvif_lane(Bridge& bridge, const onvif::OnvifService& service,
                       const http::Request& request) {
    // Refused before it reaches a dome, whatever it names: no line waits on its parse.
    if (!service.carries_credentials(request)) return kOnvifLane;
    return onvif_lane(bridge, request.body);
}

void mount_onvif(HttpApi& api, onvif::OnvifService& service, Bridge& bridge) {
    // The service's response replaces the whole response. Both lambdas hold service and bridge by
    // reference, so they must outlive the api's routes.
    const auto handler = [&service](const http::Request& request, http::Response& response) {
        response = service.handle(request);
    };
    const auto lane = [&bridge, &service](const http::Request& request) {
        return onvif_lane(bridge, service, request);
    };
    for (const std::string_view path : onvif::OnvifService::paths()) {
        // GET is answered too: with a fault that says to POST.
        api.add_route("POST", std::string(path), handler, lane);
        api.add_route("GET", std::string(path), handler, lane);
    }
    // True only for an ONVIF path whose request signed_in_stop accepts.
    api.add_priority_stop([&service](const http::Request& request) {
        return onvif::OnvifService::serves(request.path) &&
               service.signed_in_stop(request);
    });
}

OnvifFront::OnvifFront(const ServeConfig& config) : config_(config) {
    const onvif::OnvifSettings& settings = config_.onvif;
    // Without a users file, users_ stays as default-constructed.
    try {
        if (!settings.usersFile.empty()) users_ = onvif::Credentials::load(settings.usersFile);
    } catch (const onvif::CredentialsError& e) {
        throw ConfigError(e.what());
    }
}

OnvifFront::~OnvifFront() { stop(); }

void OnvifFront::mount(Bridge& bridge, HttpApi& api, int port,
                       std::shared_ptr<onvif::SignInThrottle> throttle) {
    port_ = port;
    clock_ = &bridge.clock();
    // The port is narrowed to 16 bits.
    identity_ = onvif::find_device_identity(config_.host, static_cast<uint16_t>(port), VESK_VERSION);
    domes_ = std::make_unique<OnvifDomes>(bridge);
    onvif::OnvifSetup setup;
    setup.settings = config_.onvif;
    setup.timeouts = {config_.onvif.moveUntilStop, config_.lease.shortest, config_.lease.longest};
    setup.identity = identity_;
    setup.users = users_;
    // A host containing ':' is taken as an IPv6 literal and bracketed: "::1" with port 8080 gives
    // "[::1]:8080".
    const bool v6 = config_.host.find(':') != std::string::npos;
    setup.fallbackHost = (v6 ? "[" + config_.host + "]" : config_.host) + ":" + std::to_string(port);
    setup.mostBodyBytes = HttpApi::read_limits().bodyBytes;
    setup.throttle = std::move(throttle);
    service_ = std::make_unique<onvif::OnvifService>(std::move(setup), *domes_, bridge.presets(),
                                                     bridge.clock());
    mount_onvif(api, *service_, bridge);
}

int OnvifFront::start_discovery() {
    // Returns 0 without starting anything when discovery is off or the host is IPv6; otherwise the
    // responder's own start result.
    if (!config_.onvif.discovery || config_.host.find(':') != std::string::npos) return 0;
    onvif::DiscoverySetup setup;
    setup.bindHost = config_.host;
    setup.port = config_.onvif.discoveryPort;
    setup.httpPort = static_cast<uint16_t>(port_);
    setup.address = identity_.uuid;
    setup.scopes = onvif::device_scopes(config_.onvif);
    setup.clock = clock_;
    discovery_ = std::make_unique<onvif::DiscoveryResponder>(std::move(setup));
    return discovery_->start();
}

// Only discovery is stopped; the routes mounted on the api stay.
void OnvifFront::stop() {
    if (discovery_) discovery_->stop();
}

}  // namespace vesk::tool::serve
