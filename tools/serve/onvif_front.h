// The ONVIF front of `vesk serve`, when the config enables it: its users (loaded before
// anything is opened), the bridge's preset names, the service as routes of the bridge's HTTP server under
// /onvif, and WS-Discovery once the port is known.
#ifndef VESK_TOOLS_SERVE_ONVIF_FRONT_H
#define VESK_TOOLS_SERVE_ONVIF_FRONT_H

#include <memory>

#include "tools/onvif/discovery_responder.h"
#include "tools/onvif/onvif_service.h"
#include "tools/serve/bridge.h"
#include "tools/serve/http_api.h"
#include "tools/serve/onvif_domes.h"
#include "tools/serve/serve_config.h"

namespace vesk::tool::serve {

// The front's own worker lane, apart from every line's.
inline constexpr const char* kOnvifLane = "onvif";
// The worker lane of a SOAP request: its dome's line's, found by the profile token in its body
// without parsing it; the front's own lane for a request that names no dome of the bridge.
std::string onvif_lane(Bridge& bridge, const std::string& body);
// The same for a request: one without credentials runs on the front's own lane, whatever dome
// it names, since it is refused before it reaches one.
std::string onvif_lane(Bridge& bridge, const onvif::OnvifService& service,
                       const http::Request& request);
// The service's paths as routes of api on the lanes above, and its signed-in Stop as a
// priority stop.
void mount_onvif(HttpApi& api, onvif::OnvifService& service, Bridge& bridge);

class OnvifFront {
public:
    // Reads the users file. Throws ConfigError.
    explicit OnvifFront(const ServeConfig& config);
    ~OnvifFront();
    OnvifFront(const OnvifFront&) = delete;
    OnvifFront& operator=(const OnvifFront&) = delete;

    // Serves the bridge's domes on api's server, whose port is port; before api runs. Failed
    // sign-ins count on throttle, shared with the API's guard.
    void mount(Bridge& bridge, HttpApi& api, int port,
               std::shared_ptr<onvif::SignInThrottle> throttle = nullptr);
    // Starts WS-Discovery when enabled, after mount, its reply caps on the bridge's clock;
    // returns its UDP port, 0 when disabled, -1 on failure.
    int start_discovery();
    // Says Bye and stops answering.
    void stop();

    // After mount: the device's identity, with why no interface was found, if none was.
    const onvif::DeviceIdentity& identity() const { return identity_; }
    // After start_discovery: where probes are heard, in words.
    std::string discovery_reach() const { return discovery_ ? discovery_->reach() : std::string(); }

private:
    ServeConfig config_;
    onvif::Credentials users_;
    std::unique_ptr<OnvifDomes> domes_;
    std::unique_ptr<onvif::OnvifService> service_;
    std::unique_ptr<onvif::DiscoveryResponder> discovery_;
    onvif::DeviceIdentity identity_;
    int port_ = 0;
    const Clock* clock_ = &machine_clock();  // the bridge's, once mounted
};

}  // namespace vesk::tool::serve

#endif
