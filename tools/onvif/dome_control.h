// What the ONVIF front asks of the domes, whatever drives them: the bridge in `vesk serve`, or
// a fake in the tests. Every call names the dome by its key and the client that asks (the
// bridge's holder rules decide between clients).
#ifndef VESK_TOOLS_ONVIF_DOME_CONTROL_H
#define VESK_TOOLS_ONVIF_DOME_CONTROL_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesk::tool::onvif {

struct DomeEntry {
    std::string key;   // "1", or "2.1" when the address is on several lines
    std::string name;  // shown to the client
};

// Each component -1..1; a missing one leaves that axis as it is, a zero stops it.
struct Velocity {
    std::optional<double> pan;
    std::optional<double> tilt;
    std::optional<double> zoom;
};

struct DomeState {
    bool panTiltMoving = false;
    bool zoomMoving = false;
};

struct ControlResult {
    enum class Kind { Done, NoDome, Busy, Failed };
    Kind kind = Kind::Done;
    std::string message;

    bool ok() const { return kind == Kind::Done; }
};

class DomeControl {
public:
    virtual ~DomeControl() = default;

    virtual std::vector<DomeEntry> domes() = 0;
    // A continuous move held for lease, replacing the previous velocity and renewing the lease.
    virtual ControlResult move(const std::string& key, const std::string& client,
                               const Velocity& velocity, std::chrono::milliseconds lease) = 0;
    virtual ControlResult stop(const std::string& key, const std::string& client, bool panTilt,
                               bool zoom) = 0;
    virtual ControlResult go_to_preset(const std::string& key, const std::string& client,
                                       int preset) = 0;
    virtual ControlResult auxiliary(const std::string& key, const std::string& client, int aux) = 0;
    virtual std::optional<DomeState> state(const std::string& key) = 0;
};

}  // namespace vesk::tool::onvif

#endif
