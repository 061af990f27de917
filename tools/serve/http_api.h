// The HTTP front of the bridge: the JSON API under /api, the event stream, the page and the
// OpenAPI document, as routes on the HTTP server, behind the client gate and the access guard.
#ifndef VESK_TOOLS_SERVE_HTTP_API_H
#define VESK_TOOLS_SERVE_HTTP_API_H

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/http/router.h"
#include "tools/http/server.h"
#include "tools/serve/access_guard.h"
#include "tools/serve/bridge.h"
#include "tools/serve/client_gate.h"
#include "tools/serve/event_hub.h"
#include "tools/serve/serve_config.h"

namespace vesk::tool::serve {

inline constexpr std::size_t kMostBodyBytes = std::size_t{16} * 1024;
inline constexpr std::size_t kMostHeaderBytes = std::size_t{8} * 1024;
inline constexpr std::size_t kMostHeaders = 64;
// Connections beyond the configured total kept for a stop from a signed-in client.
inline constexpr unsigned kReservedConnections = 32;
// The worker of the requests that read every line at once.
inline constexpr const char* kEveryLineLane = "every line";

class HttpApi {
public:
    // The starting thread, before run; does not block.
    // The server's deadlines and the rate gate go by the bridge's clock.
    HttpApi(const ServeConfig& config, Bridge& bridge, EventHub& events, AccessGuard& guard);

    // The starting thread, before run; does not block. Binds the listening socket; returns the
    // port (the chosen one for port 0), or -1 with bind_error() saying why.
    int bind();
    const std::string& bind_error() const { return server_.error(); }
    // A thread of its own, which becomes the network thread; blocks until stop. The screen
    // runs on the network thread; every route that reaches the bridge runs on a lane: a
    // dome's on its line's.
    void run();
    // Any thread; does not block.
    void stop();
    // The starting thread, before run; do not block. For other fronts on the same port (ONVIF):
    // their routes pass the same screen and connection rules; a request that test() calls a
    // stop is served from the reserve and past the rate, as a signed-in client's stop is. A
    // route with a lane runs off the network thread (see http::Router); test() runs on it.
    void add_route(const std::string& method, const std::string& path,
                   http::Router::Handler handler, http::Router::LaneOf lane = {});
    void add_priority_stop(http::Router::Test test) { otherStops_.push_back(std::move(test)); }

    // Any thread. The routes, for feeding requests in-process (every handler then runs on the
    // caller's thread, which may block).
    const http::Router& router() const { return router_; }
    static http::ReadLimits read_limits();

private:
    using Request = http::Request;
    using Response = http::Response;
    bool screen(const Request& req, Response& res);
    bool answers_to(const std::string& name) const;
    bool signed_in_stop(const Request& req);
    http::Router::LaneOf dome_lane();
    void routes();
    // The action gets the checked body and who asks (the body's "client" name, if any, and the
    // peer's address).
    using DomeAction = std::function<Outcome(Bridge::Dome&, const nlohmann::json& body,
                                             const std::string& client)>;
    // METHOD /api/domes/{dome}/action: the body checked against fields (and "client"), then
    // the action; the reply is the dome's state afterwards.
    void dome_route(const std::string& method, const std::string& action,
                    std::vector<std::string> fields, DomeAction run);

    ServeConfig config_;
    Bridge& bridge_;
    EventHub& events_;
    AccessGuard& guard_;
    ClientGate gate_;
    std::vector<http::Router::Test> otherStops_;
    http::Router router_;
    http::Server server_;
};

}  // namespace vesk::tool::serve

#endif
