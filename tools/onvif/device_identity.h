// This machine as the ONVIF device: a UUID and serial that stay the same across restarts
// (from the machine id and the bridge's port), the host name, and the network interface
// with its hardware address.
#ifndef VESK_TOOLS_ONVIF_DEVICE_IDENTITY_H
#define VESK_TOOLS_ONVIF_DEVICE_IDENTITY_H

#include <cstdint>
#include <string>

#include "tools/onvif/onvif_settings.h"

namespace vesk::tool::onvif {

// listenHost picks the interface when it is one of the machine's addresses; otherwise the
// first interface that is up and not loopback.
DeviceIdentity find_device_identity(const std::string& listenHost, uint16_t port,
                                    const std::string& firmware);

}  // namespace vesk::tool::onvif

#endif
