// Routes by method and path, with "{}" standing for one path segment; a screen that every
// request passes first; and the one place where a handler's failure becomes an answer, so that
// nothing a request does ends the process.
#ifndef VESK_TOOLS_HTTP_ROUTER_H
#define VESK_TOOLS_HTTP_ROUTER_H

#include <functional>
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

    Router();

    // pattern: "/api/domes/{}/move"; what each "{}" matched is in Request::params.
    void add(const std::string& method, const std::string& pattern, Handler handler);
    void set_screen(Screen screen) { screen_ = std::move(screen); }
    void set_refusal(Refusal refusal) { refusal_ = std::move(refusal); }
    // Requests served even when the server is full (a stop from a signed-in client).
    void set_priority(Test priority) { priority_ = std::move(priority); }

    // Never throws: a handler's exception is a 500.
    Response handle(Request& request) const noexcept;
    Response refuse(int status, const std::string& message, std::string_view path = {}) const noexcept;
    bool priority(const Request& request) const noexcept;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{}" matches any one
        Handler handler;
    };
    Response route(Request& request) const;

    std::vector<Route> routes_;
    Screen screen_;
    Refusal refusal_;
    Test priority_;
};

// "%41" as "A"; a malformed escape is kept as it stands.
std::string percent_decode(std::string_view text);

}  // namespace vesk::tool::http

#endif
