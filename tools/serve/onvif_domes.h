// The bridge's domes as the ONVIF front sees them: a continuous move becomes a direction or
// zoom held under the bridge's lease for the asking client, its velocity the speeds that come
// with the move; stop, presets and aux go through the same bridge calls as the HTTP API, so the
// holder rules apply to ONVIF clients and HTTP clients alike.
#ifndef VESK_TOOLS_SERVE_ONVIF_DOMES_H
#define VESK_TOOLS_SERVE_ONVIF_DOMES_H

#include <map>
#include <memory>
#include <mutex>

#include "tools/onvif/dome_control.h"
#include "tools/serve/bridge.h"
#include "tools/clock/clock.h"

namespace vesk::tool::serve {

// The ONVIF kind of a bridge command's result, decided by the result alone: the message only
// goes along, for people.
onvif::ControlResult onvif_result_of(const Outcome& outcome);

class OnvifDomes final : public onvif::DomeControl {
public:
    // On the bridge's clock.
    explicit OnvifDomes(Bridge& bridge);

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
    // A preset or an auxiliary command: it ends the dome's continuous move.
    onvif::ControlResult replace_motion(const std::string& key, const std::string& client,
                                        uint32_t code, int number);
    // The velocity last asked for and until when its lease holds.
    struct Motion {
        double pan = 0;
        double tilt = 0;
        double zoom = 0;
        Clock::TimePoint until{};
    };
    // What a dome was last asked to do, under a lock of its own: a command on one dome (which
    // may wait for its line) holds up no other dome's.
    struct DomeMotion {
        std::mutex lock;
        Motion motion;
    };
    // What client's last velocity still drives; nothing once its lease ran out or the bridge
    // gave the dome to someone else (another client's stop, move or preset).
    Motion current(const std::lock_guard<std::mutex>& held, const DomeMotion& last,
                   Bridge::Dome& dome, const std::string& client, Clock::TimePoint now);
    // Sends what motion asks for: a direction with its speeds, else a zoom, else stop.
    onvif::ControlResult apply(Bridge::Dome& dome, const std::string& client, const Motion& motion,
                               std::chrono::milliseconds lease);

    Bridge& bridge_;
    Clock& clock_;
    std::vector<onvif::DomeEntry> entries_;
    // One for each dome, made at the start: never added to or taken from afterwards.
    std::map<std::string, std::unique_ptr<DomeMotion>> motions_;
};

}  // namespace vesk::tool::serve

#endif
