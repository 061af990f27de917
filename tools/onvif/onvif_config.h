// Reads the [onvif] section of the bridge's TOML config into OnvifSettings.
#ifndef VESK_TOOLS_ONVIF_ONVIF_CONFIG_H
#define VESK_TOOLS_ONVIF_ONVIF_CONFIG_H

#include <stdexcept>
#include <string>

#include <toml++/toml.h>

#include "tools/onvif/onvif_settings.h"

namespace vesk::tool::onvif {

class OnvifConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// configFile places the preset names beside it unless presets_file says otherwise. Throws
// OnvifConfigError naming the setting, its line and what is wrong.
void read_onvif_settings(const toml::table& section, const std::string& configFile,
                         OnvifSettings& settings);

}  // namespace vesk::tool::onvif

#endif
