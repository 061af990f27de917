// The ONVIF front of `vesk serve`, when the config enables it: its users and preset names
// (loaded before anything is opened), the service as routes of the bridge's HTTP server under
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

// The service's paths as routes of api, and its signed-in Stop as a priority stop.
void mount_onvif(HttpApi& api, onvif::OnvifService& service);

class OnvifFront {
public:
    // Reads the users file and the preset names. Throws ConfigError.
    explicit OnvifFront(const ServeConfig& config);
    ~OnvifFront();
    OnvifFront(const OnvifFront&) = delete;
    OnvifFront& operator=(const OnvifFront&) = delete;

    // Serves the bridge's domes on api's server, whose port is port; before api runs. Failed
    // sign-ins count on throttle, shared with the API's guard.
    void mount(Bridge& bridge, HttpApi& api, int port,
               std::shared_ptr<onvif::SignInThrottle> throttle = nullptr);
    // Starts WS-Discovery when enabled; returns its UDP port, 0 when disabled, -1 on failure.
    int start_discovery();
    // Says Bye and stops answering.
    void stop();

private:
    ServeConfig config_;
    onvif::Credentials users_;
    std::unique_ptr<onvif::PresetNames> presets_;
    std::unique_ptr<OnvifDomes> domes_;
    std::unique_ptr<onvif::OnvifService> service_;
    std::unique_ptr<onvif::DiscoveryResponder> discovery_;
    onvif::DeviceIdentity identity_;
    int port_ = 0;
};

}  // namespace vesk::tool::serve

#endif
