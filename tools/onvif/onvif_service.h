// The ONVIF device front: SOAP requests to /onvif/device_service, /onvif/media_service and
// /onvif/ptz_service in, answers out, independent of the HTTP server that carries them. Each
// operation is found by the qualified name of the first child of the SOAP Body, whatever the
// URL or SOAPAction say; the domes are driven through DomeControl.
#ifndef VESK_TOOLS_ONVIF_ONVIF_SERVICE_H
#define VESK_TOOLS_ONVIF_ONVIF_SERVICE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/clock/clock.h"
#include "tools/http/message.h"
#include "tools/onvif/credentials.h"
#include "tools/onvif/dome_control.h"
#include "tools/onvif/onvif_settings.h"
#include "tools/onvif/preset_names.h"
#include "tools/onvif/sign_in_throttle.h"
#include "tools/onvif/xml_time.h"

namespace vesk::tool::onvif {

// A refusal of the HTTP layer under the service's paths (a foreign Host, a body too large, too
// many requests, ...) as a SOAP fault with the same status.
http::Response refusal_fault(int status, const std::string& message);

struct OnvifSetup {
    OnvifSettings settings;
    TimeoutBounds timeouts;
    DeviceIdentity identity;
    Credentials users;        // empty: no authentication (the bridge listens on loopback only)
    std::string fallbackHost;  // "HOST:PORT" for XAddrs when a request's Host is unusable
    // The SOAP parser's cap; a front sets it to no more than its HTTP server reads.
    std::size_t mostBodyBytes = std::size_t{64} * 1024;
    // What failed sign-ins cost, shared with the other front; null: one of the service's own,
    // on the service's clock, that logs nothing.
    std::shared_ptr<SignInThrottle> throttle;
};

class OnvifService {
public:
    using Now = std::function<WallClock::time_point()>;

    // clock: what sign-in times, the device's time of day and failed sign-ins go by.
    OnvifService(OnvifSetup setup, DomeControl& domes, PresetNames& presets, const Clock& clock);
    ~OnvifService();
    OnvifService(const OnvifService&) = delete;
    OnvifService& operator=(const OnvifService&) = delete;

    // Whether the front answers this path: the three service paths.
    static bool serves(std::string_view path);
    static std::vector<std::string_view> paths();
    // Whether this is a PTZ Stop from a user who authenticates (anyone, without users), looked
    // at without taking its nonce, so that handle() can still take it. Thread-safe.
    // Cheap checks (credentials at hand, a Digest that signs in) come before any parse, and a
    // body it parses is kept on the request for handle().
    bool signed_in_stop(const http::Request& request);
    // Whether the request carries anything that could sign it in (always, without users):
    // looked at without parsing. One that does not is refused before it reaches a dome.
    bool carries_credentials(const http::Request& request) const;
    // Thread-safe. Parses the body unless signed_in_stop() left it parsed on the request.
    http::Response handle(const http::Request& request);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::tool::onvif

#endif
