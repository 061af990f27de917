// Routes by method and path, with "{}" standing for one path segment; a screen that every
// request passes first; and the one place where a handler's failure becomes an answer, so that
// nothing a request does ends the process.
//
// The network thread never blocks. The screen, the priority test and a handler without a lane
// run on it, so they may only look at memory and answer: no device, no driver call, no lock
// that one may hold. A handler that may wait names a lane (a line of domes, say); the server
// runs it on that lane's worker and posts its answer back, so one lane's wait delays no other.
#ifndef VESK_TOOLS_HTTP_ROUTER_H
#define VESK_TOOLS_HTTP_ROUTER_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/http/message.h"

namespace vesk::tool::http {

class Router {
public:
    using Handler = std::function<void(Request&, Response&)>;
    // Answers a request before routing (true) or lets it through (false).
    using Screen = std::function<bool(const Request&, Response&)>;
    // Words a refusal: the status and a message into an answer, in the language of the path's
    // front (empty when the request line was not read).
    using Refusal =
        std::function<Response(int status, const std::string& message, std::string_view path)>;
    using Test = std::function<bool(const Request&)>;
    // The lane a matched request runs on (its params are set): "" for the network thread.
    using LaneOf = std::function<std::string(const Request&)>;

    // What becomes of a request: its answer when that is settled already (the screen refused
    // it, no route matches), or else the handler to run and the lane to run it on.
    struct Routed {
        std::optional<Response> answer;
        const Handler* handler = nullptr;  // the router's own: routes are added before serving
        std::string lane;
    };

    Router();

    // pattern: "/api/domes/{}/move"; what each "{}" matched is in Request::params. Without a
    // lane the handler runs on the network thread.
    void add(const std::string& method, const std::string& pattern, Handler handler,
             LaneOf lane = {});
    void set_screen(Screen screen) { screen_ = std::move(screen); }
    void set_refusal(Refusal refusal) { refusal_ = std::move(refusal); }
    // Requests served even when the server is full (a stop from a signed-in client).
    void set_priority(Test priority) { priority_ = std::move(priority); }

    // Network thread. Screens and matches; never throws.
    Routed route(Request& request) const noexcept;
    // On the routed lane. Never throws: a handler's exception is a 500.
    Response run(const Handler& handler, Request& request) const noexcept;
    // route() and run() on the calling thread, whatever the lane: requests fed in-process.
    Response handle(Request& request) const noexcept;
    Response refuse(int status, const std::string& message, std::string_view path = {}) const noexcept;
    bool priority(const Request& request) const noexcept;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{}" matches any one
        Handler handler;
        LaneOf lane;
    };
    Routed match(Request& request) const;

    std::vector<Route> routes_;
    Screen screen_;
    Refusal refusal_;
    Test priority_;
};

// "%41" as "A"; a malformed escape is kept as it stands.
std::string percent_decode(std::string_view text);

}  // namespace vesk::tool::http

#endif
