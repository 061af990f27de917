// The bridge's domes as the ONVIF front sees them: a continuous move becomes a direction or
// zoom held under the bridge's lease, its velocity the dome's speeds; presets, aux and stop go
// through the same bridge calls as the HTTP API, so leases and the bridge's rules apply alike.
#ifndef VESK_TOOLS_SERVE_ONVIF_DOMES_H
#define VESK_TOOLS_SERVE_ONVIF_DOMES_H

#include <functional>
#include <map>
#include <mutex>

#include "tools/onvif/dome_control.h"
#include "tools/serve/bridge.h"

namespace vesk::tool::serve {

class OnvifDomes final : public onvif::DomeControl {
public:
    using Now = std::function<Clock::time_point()>;

    OnvifDomes(Bridge& bridge, Now now = [] { return Clock::now(); });

    std::vector<onvif::DomeEntry> domes() override;
    onvif::ControlResult move(const std::string& key, const std::string& client,
                              const onvif::Velocity& velocity,
                              std::chrono::milliseconds lease) override;
    onvif::ControlResult stop(const std::string& key, const std::string& client, bool panTilt,
                              bool zoom) override;
    onvif::ControlResult go_to_preset(const std::string& key, const std::string& client,
                                      int preset) override;
    onvif::ControlResult auxiliary(const std::string& key, const std::string& client,
                                   int aux) override;
    std::optional<onvif::DomeState> state(const std::string& key) override;

private:
    // The velocity last asked for and until when it holds: a lease that ran out stopped it.
    struct Motion {
        double pan = 0;
        double tilt = 0;
        double zoom = 0;
        Clock::time_point until;
    };
    // Sends what motion asks for: a direction with its speeds, else a zoom, else stop.
    onvif::ControlResult apply(Bridge::Dome& dome, const Motion& motion,
                               std::chrono::milliseconds lease);

    Bridge& bridge_;
    Now now_;
    std::vector<onvif::DomeEntry> entries_;
    std::mutex lock_;
    std::map<std::string, Motion> motions_;
};

}  // namespace vesk::tool::serve

#endif
