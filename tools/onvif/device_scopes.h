// The scopes the device announces (GetScopes, WS-Discovery): profile, types, name, hardware
// and location.
#ifndef VESK_TOOLS_ONVIF_DEVICE_SCOPES_H
#define VESK_TOOLS_ONVIF_DEVICE_SCOPES_H

#include <string>
#include <vector>

#include "tools/onvif/onvif_settings.h"

namespace vesk::tool::onvif {

std::vector<std::string> device_scopes(const OnvifSettings& settings);

}  // namespace vesk::tool::onvif

#endif
