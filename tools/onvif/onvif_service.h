// The ONVIF device front: SOAP requests to /onvif/device_service, /onvif/media_service and
// /onvif/ptz_service in, answers out, independent of the HTTP server that carries them. Each
// operation is found by the qualified name of the first child of the SOAP Body, whatever the
// URL or SOAPAction say; the domes are driven through DomeControl.
#ifndef VESK_TOOLS_ONVIF_ONVIF_SERVICE_H
#define VESK_TOOLS_ONVIF_ONVIF_SERVICE_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/onvif/credentials.h"
#include "tools/onvif/dome_control.h"
#include "tools/onvif/onvif_settings.h"
#include "tools/onvif/preset_names.h"
#include "tools/onvif/xml_time.h"

namespace vesk::tool::onvif {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent, e.g. "/onvif/ptz_service"
    Headers headers;     // names in any case
    std::string body;
    std::string peer;  // the client's address
};

struct HttpResponse {
    int status = 200;
    Headers headers;
    std::string body;
};

// The value of the first header of that name (any case), or empty.
std::string header_value(const Headers& headers, std::string_view name);

struct OnvifSetup {
    OnvifSettings settings;
    TimeoutBounds timeouts;
    DeviceIdentity identity;
    Credentials users;        // empty: no authentication (the bridge listens on loopback only)
    std::string fallbackHost;  // "HOST:PORT" for XAddrs when a request's Host is unusable
};

class OnvifService {
public:
    using Now = std::function<WallClock::time_point()>;

    OnvifService(OnvifSetup setup, DomeControl& domes, PresetNames& presets, Now now);
    ~OnvifService();
    OnvifService(const OnvifService&) = delete;
    OnvifService& operator=(const OnvifService&) = delete;

    // Whether the front answers this path: the three service paths.
    static bool serves(std::string_view path);
    // Thread-safe.
    HttpResponse handle(const HttpRequest& request);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::tool::onvif

#endif
