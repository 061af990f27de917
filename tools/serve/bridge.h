// The domes behind the HTTP front: one host session per line, what each dome is doing, and the
// leases. A move from the network lasts its lease unless renewed; when it runs out the bridge
// sends stop, so a client that vanishes leaves nothing moving. The library's own keep-alive
// repeats underneath, unchanged.
#ifndef VESK_TOOLS_SERVE_BRIDGE_H
#define VESK_TOOLS_SERVE_BRIDGE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/host/host_session.h"
#include "tools/serve/event_hub.h"
#include "tools/serve/serve_config.h"

namespace vesk::tool::serve {

using Clock = std::chrono::steady_clock;

// A command's result as the front reports it: 200, or an HTTP status with a message.
struct Outcome {
    int status = 200;
    std::string error;
};

class Bridge {
public:
    struct Dome;

    // Loads the library and opens every line. Throws LibraryError or LineError.
    Bridge(const ServeConfig& config, EventHub& events);
    // Ends the leases and stops what still moves (finish, if not done yet).
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // "ADDR" when only one line has that address, or "LINE.ADDR". Null, with why, when none.
    Dome* find(const std::string& key, std::string& why);

    // A direction (1-8) or lens (10-15) command held for lease; the same command again renews
    // the lease without resending.
    Outcome move(Dome& dome, uint32_t code, std::chrono::milliseconds lease);
    // Stop (and the tour, if one runs).
    Outcome stop(Dome& dome);
    // Any other command: preset, aux, reset, one-shot, speeds, tour start and stop.
    Outcome command(Dome& dome, uint32_t code, const std::vector<uint8_t>& param);

    nlohmann::json dome_json(const Dome& dome) const;
    nlohmann::json domes_json() const;
    nlohmann::json lines_json() const;

    // Stops every dome that moves or tours and lets the lines drain; returns how many were
    // stopped. Nothing is sent afterwards.
    std::size_t finish();

private:
    struct Line;
    class Sink;

    void watch();
    void expire(Dome& dome);
    void publish_state(const Dome& dome);
    nlohmann::json line_json(const Line& line) const;
    int32_t control(Dome& dome, uint32_t code, const std::vector<uint8_t>& param);

    ServeConfig config_;
    EventHub& events_;
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<Dome*> domes_;

    // Guards the fields of every Dome that the sink, the watcher and the front share.
    mutable std::mutex state_;
    std::condition_variable leaseChanged_;
    bool finishing_ = false;
    std::thread watcher_;
};

}  // namespace vesk::tool::serve

#endif
