// The HTTP front of the bridge: the JSON API under /api, the event stream, the page and the
// OpenAPI document, behind the client gate and the access guard.
#ifndef VESK_TOOLS_SERVE_HTTP_API_H
#define VESK_TOOLS_SERVE_HTTP_API_H

#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/serve/access_guard.h"
#include "tools/serve/bridge.h"
#include "tools/serve/client_gate.h"
#include "tools/serve/event_hub.h"
#include "tools/serve/serve_config.h"

namespace vesk::tool::serve {

inline constexpr std::size_t kMostBodyBytes = std::size_t{16} * 1024;
inline constexpr std::size_t kMostHeaderBytes = std::size_t{8} * 1024;
inline constexpr std::size_t kMostHeaders = 64;

class HttpApi {
public:
    HttpApi(const ServeConfig& config, Bridge& bridge, EventHub& events, AccessGuard& guard);

    // Binds the listening socket; returns the port (the chosen one for port 0), or -1.
    int bind();
    // Serves until stop; call on a thread of its own.
    bool run();
    void stop();
    // For other fronts on the same port (ONVIF); routes are added before run.
    httplib::Server& server() { return server_; }

private:
    httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res);
    void routes();
    // The action gets the checked body and who asks (the body's "client" name, if any, and the
    // peer's address).
    using DomeAction = std::function<Outcome(Bridge::Dome&, const nlohmann::json& body,
                                             const std::string& client)>;
    // METHOD /api/domes/{dome}/action: the body checked against fields (and "client"), then
    // the action; the reply is the dome's state afterwards.
    void dome_route(const std::string& method, const std::string& action,
                    std::vector<std::string> fields, DomeAction run);
    void event_stream(httplib::Response& res);

    ServeConfig config_;
    Bridge& bridge_;
    EventHub& events_;
    AccessGuard& guard_;
    ClientGate gate_;
    httplib::Server server_;
};

}  // namespace vesk::tool::serve

#endif
