#include "tools/serve/http_api.h"

#include <chrono>

#include "tools/wire/command_script.h"
#include "tools/serve/request_body.h"
#include "tools/serve/web_assets.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

void reply(Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void refuse(Response& res, int status, const std::string& message) {
    reply(res, status, json{{"error", message}});
}

// The host part of a Host or Origin value: "127.0.0.1", "localhost", "::1".
std::string host_of(std::string value) {
    if (const auto scheme = value.find("://"); scheme != std::string::npos) {
        value = value.substr(scheme + 3);
    }
    if (value.starts_with("[")) {
        const auto close = value.find(']');
        return close == std::string::npos ? value : value.substr(1, close - 1);
    }
    return value.substr(0, value.find(':'));
}

// Origin "http://host:port" against Host "host:port".
bool same_origin(const std::string& origin, const std::string& host) {
    const auto scheme = origin.find("://");
    return scheme != std::string::npos && origin.substr(scheme + 3) == host;
}

bool changes_something(const Request& req) {
    return req.method == "POST" || req.method == "PUT" || req.method == "DELETE" ||
           req.method == "PATCH";
}

std::optional<uint32_t> code_of(const std::string& word, uint32_t first, uint32_t last) {
    const std::optional<uint32_t> code = code_for_word(word);
    if (code && *code >= first && *code <= last) return code;
    return std::nullopt;
}

// Who sends a dome command: "NAME@ADDRESS" when the body names the client, else the address.
std::string client_of(const json& body, const std::string& address) {
    if (!body.contains("client")) return address;
    const std::string name = text_field(body, "client");
    constexpr const char* kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._-";
    if (name.empty() || name.size() > 40 || name.find_first_not_of(kAllowed) != std::string::npos) {
        throw BadRequest("'client' must be 1-40 letters, digits, spaces, '.', '_' or '-'");
    }
    return name + "@" + address;
}

bool flag_field(const json& body, const char* field) {
    const auto found = body.find(field);
    if (found == body.end()) return false;
    if (!found->is_boolean()) throw BadRequest("'" + std::string(field) + "' must be true or false");
    return found->get<bool>();
}

// The speeds a move may carry: both or neither.
std::optional<Speeds> speeds_of(const json& body) {
    const auto first = whole_number(body, "first", 0, 100, false);
    const auto second = whole_number(body, "second", 0, 100, false);
    if (first.has_value() != second.has_value()) {
        throw BadRequest("give the speeds 'first' and 'second' together");
    }
    if (!first) return std::nullopt;
    return Speeds{static_cast<int>(*first), static_cast<int>(*second)};
}

}  // namespace

HttpApi::HttpApi(const ServeConfig& config, Bridge& bridge, EventHub& events, AccessGuard& guard)
    : config_(config), bridge_(bridge), events_(events), guard_(guard), gate_(config.limits) {
    server_.new_task_queue = [this] { return gate_.make_task_queue(); };
    server_.set_payload_max_length(kMostBodyBytes);
    server_.set_keep_alive_max_count(1000);
    server_.set_keep_alive_timeout(5);
    server_.set_read_timeout(5);
    server_.set_write_timeout(5);
    server_.set_tcp_nodelay(true);
    server_.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'"},
    });
    server_.set_pre_routing_handler(
        [this](const Request& req, Response& res) { return screen(req, res); });
    server_.set_error_handler([](const Request& req, Response& res) {
        if (!res.body.empty()) return;
        std::string message = "request refused (HTTP " + std::to_string(res.status) + ")";
        if (res.status == 400) message = "the request is malformed";
        if (res.status == 404) message = "no such endpoint: " + req.method + " " + req.path;
        if (res.status == 413) {
            message = "the body is larger than " + std::to_string(kMostBodyBytes) + " bytes";
        }
        refuse(res, res.status, message);
    });
    server_.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
        std::string message = "internal error";
        try {
            std::rethrow_exception(std::move(error));
        } catch (const std::exception& e) {
            message += std::string(": ") + e.what();
        } catch (...) {
        }
        refuse(res, 500, message);
    });
    routes();
}

int HttpApi::bind() {
    if (config_.port == 0) return server_.bind_to_any_port(config_.host);
    return server_.bind_to_port(config_.host, config_.port) ? config_.port : -1;
}

bool HttpApi::run() { return server_.listen_after_bind(); }

void HttpApi::stop() {
    events_.close();
    server_.stop();
}

HandlerResponse HttpApi::screen(const Request& req, Response& res) {
    switch (gate_.admit(req.remote_addr)) {
    case Admission::Admitted:
        break;
    case Admission::TooManyConnections:
        res.set_header("Connection", "close");
        res.set_header("Retry-After", "1");
        refuse(res, 429,
               "too many connections from " + req.remote_addr + " (at most " +
                   std::to_string(config_.limits.connections) + " at once)");
        return HandlerResponse::Handled;
    case Admission::TooManyRequests:
        res.set_header("Retry-After", "1");
        refuse(res, 429, "too many requests from " + req.remote_addr + " (at most " +
                             std::to_string(config_.limits.requestsPerSecond) + " per second)");
        return HandlerResponse::Handled;
    }
    std::size_t headerBytes = 0;
    for (const auto& [name, value] : req.headers) headerBytes += name.size() + value.size() + 4;
    if (req.headers.size() > kMostHeaders || headerBytes > kMostHeaderBytes) {
        refuse(res, 431, "the request's headers are too large (at most " +
                             std::to_string(kMostHeaders) + " headers, " +
                             std::to_string(kMostHeaderBytes) + " bytes)");
        return HandlerResponse::Handled;
    }
    const std::string host = req.get_header_value("Host");
    // Without a token only this machine may talk to the bridge: a page elsewhere must not
    // reach it by pointing a name of its own at 127.0.0.1.
    if (!guard_.required() && !is_loopback(host_of(host))) {
        refuse(res, 403, "Host '" + host + "' refused: without a token this bridge answers only "
                         "to 127.0.0.1, [::1] or localhost");
        return HandlerResponse::Handled;
    }
    const bool api = req.path.starts_with("/api/");
    if (changes_something(req)) {
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && !same_origin(origin, host)) {
            refuse(res, 403, "cross-origin request from " + origin + " refused");
            return HandlerResponse::Handled;
        }
        if (api && !req.get_header_value("Content-Type").starts_with("application/json")) {
            refuse(res, 415, "send the request with Content-Type: application/json");
            return HandlerResponse::Handled;
        }
    }
    const bool open = !api || req.path == "/api/info" ||
                      (req.path == "/api/session" && req.method == "POST");
    if (!open && !guard_.admits(req.get_header_value("Authorization"),
                                req.get_header_value("Cookie"))) {
        res.set_header("WWW-Authenticate", "Bearer");
        const bool tried = req.has_header("Authorization") ||
                           !cookie_value(req.get_header_value("Cookie"), kSessionCookie).empty();
        refuse(res, 401, tried ? "wrong token" : "this bridge needs its token: send "
                                                 "Authorization: Bearer TOKEN");
        return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
}

void HttpApi::dome_route(const std::string& method, const std::string& action,
                         std::vector<std::string> fields, DomeAction run) {
    fields.emplace_back("client");
    auto handler = [this, fields = std::move(fields), run = std::move(run)](const Request& req,
                                                                          Response& res) {
        std::string why;
        Bridge::Dome* dome = bridge_.find(req.matches[1], why);
        if (dome == nullptr) return refuse(res, 404, why);
        Outcome outcome;
        try {
            const json body = parse_body(req.body, fields);
            outcome = run(*dome, body, client_of(body, req.remote_addr));
        } catch (const BadRequest& e) {
            return refuse(res, 400, e.what());
        }
        if (outcome.status != 200) return refuse(res, outcome.status, outcome.error);
        reply(res, 200, bridge_.dome_json(*dome));
    };
    const std::string pattern = R"(/api/domes/([^/]+)/)" + action;
    if (method == "POST") server_.Post(pattern, handler);
    if (method == "PUT") server_.Put(pattern, handler);
    if (method == "DELETE") server_.Delete(pattern, handler);
}

void HttpApi::event_stream(Response& res) {
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor = events_.newest(), opened = false](std::size_t, httplib::DataSink& sink) mutable {
            std::string out;
            if (!opened) {
                opened = true;
                out = ": events of this bridge\nretry: 1000\n\n";
                return sink.write(out.data(), out.size());
            }
            uint64_t missed = 0;
            const auto events = events_.wait_after(cursor, std::chrono::seconds(1), missed);
            if (events_.closed()) {
                sink.done();
                return true;
            }
            if (missed > 0) {
                out += "event: missed\ndata: {\"count\":" + std::to_string(missed) + "}\n\n";
            }
            for (const auto& event : events) {
                out += "id: " + std::to_string(event->sequence) + "\nevent: " + event->type +
                       "\ndata: " + event->data + "\n\n";
            }
            if (out.empty()) out = ": idle\n\n";  // finds a client that has gone
            return sink.write(out.data(), out.size());
        });
}

void HttpApi::routes() {
    const LeaseBounds lease = config_.lease;
    auto leaseOf = [lease](const json& body) {
        const auto ms = whole_number(body, "lease_ms", lease.shortest.count(),
                                     lease.longest.count(), false);
        return ms ? std::chrono::milliseconds(*ms) : lease.defaultLease;
    };

    server_.Get("/api/info", [this, lease](const Request& req, Response& res) {
        reply(res, 200,
              json{{"token_required", guard_.required()},
                   {"signed_in", guard_.admits(req.get_header_value("Authorization"),
                                               req.get_header_value("Cookie"))},
                   {"lease_ms", {{"default", lease.defaultLease.count()},
                                 {"min", lease.shortest.count()},
                                 {"max", lease.longest.count()}}}});
    });
    server_.Post("/api/session", [this](const Request& req, Response& res) {
        json body;
        try {
            body = parse_body(req.body, {"token"});
            const std::string token = text_field(body, "token");
            if (!guard_.required()) return reply(res, 200, json{{"signed_in", true}});
            const auto session = guard_.open_session(token);
            if (!session) return refuse(res, 401, "wrong token");
            res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + *session +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            reply(res, 200, json{{"signed_in", true}});
        } catch (const BadRequest& e) {
            refuse(res, 400, e.what());
        }
    });
    server_.Delete("/api/session", [this](const Request& req, Response& res) {
        guard_.close_session(req.get_header_value("Cookie"));
        res.set_header("Set-Cookie", std::string(kSessionCookie) +
                                         "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        reply(res, 200, json{{"signed_in", false}});
    });

    server_.Get("/api/domes", [this](const Request&, Response& res) {
        reply(res, 200, json{{"domes", bridge_.domes_json()}});
    });
    server_.Get(R"(/api/domes/([^/]+))", [this](const Request& req, Response& res) {
        std::string why;
        Bridge::Dome* dome = bridge_.find(req.matches[1], why);
        if (dome == nullptr) return refuse(res, 404, why);
        reply(res, 200, bridge_.dome_json(*dome));
    });
    server_.Get("/api/lines", [this](const Request&, Response& res) {
        reply(res, 200, json{{"lines", bridge_.lines_json()}});
    });
    server_.Get("/api/events", [this](const Request&, Response& res) { event_stream(res); });

    // A move or lens command named by a word in one field, kept going for the body's lease.
    struct Held {
        const char* action;
        const char* field;
        const char* what;
        uint32_t first;
        uint32_t last;
        const char* choices;
    };
    for (const Held& held :
         {Held{"move", "direction", "direction", kUp, kDownRight,
               "up, down, left, right, up-left, up-right, down-left, down-right"},
          Held{"lens", "action", "lens action", kZoomIn, kIrisClose,
               "zoom-in, zoom-out, focus-near, focus-far, iris-open, iris-close"}}) {
        dome_route("POST", held.action, {held.field, "lease_ms", "take", "first", "second"},
                   [this, leaseOf, held](Bridge::Dome& dome, const json& body,
                                         const std::string& client) {
                       const std::string word = text_field(body, held.field);
                       const auto code = code_of(word, held.first, held.last);
                       if (!code) {
                           throw BadRequest(std::string("unknown ") + held.what + " '" + word +
                                            "'; one of " + held.choices);
                       }
                       MoveRequest request;
                       request.code = *code;
                       request.lease = leaseOf(body);
                       request.client = client;
                       request.take = flag_field(body, "take");
                       request.speeds = speeds_of(body);
                       return bridge_.move(dome, request);
                   });
    }
    dome_route("POST", "stop", {},
               [this](Bridge::Dome& dome, const json&, const std::string& client) {
                   return bridge_.stop(dome, client);
               });
    // The commands that take a value or none, each sent as it is.
    auto simple = [this](uint32_t code, const char* field) {
        return [this, code, field](Bridge::Dome& dome, const json& body, const std::string& client) {
            std::vector<uint8_t> param;
            if (field != nullptr) {
                param.push_back(static_cast<uint8_t>(*whole_number(body, field, 0, 255, true)));
            }
            return bridge_.command(dome, code, param, client);
        };
    };
    dome_route("POST", "preset", {"preset"}, simple(kGotoPreset, "preset"));
    dome_route("POST", "aux", {"aux"}, simple(kAuxiliary, "aux"));
    dome_route("POST", "reset", {}, simple(kReset, nullptr));
    dome_route("POST", "one-shot", {}, simple(kOneShot, nullptr));
    dome_route("DELETE", "tour", {}, simple(kStopTour, nullptr));
    dome_route("PUT", "speeds", {"first", "second"},
               [this](Bridge::Dome& dome, const json& body, const std::string& client) {
                   const auto first = whole_number(body, "first", 0, 100, true);
                   const auto second = whole_number(body, "second", 0, 100, true);
                   return bridge_.command(
                       dome, kSetSpeed,
                       {static_cast<uint8_t>(*first), static_cast<uint8_t>(*second)}, client);
               });
    dome_route("POST", "tour", {"entries"},
               [this](Bridge::Dome& dome, const json& body, const std::string& client) {
                   return bridge_.command(dome, kStartTour, tour_block(body), client);
               });

    auto asset = [](const Request& req, Response& res) {
        const WebAsset* found = find_web_asset(req.path);
        if (found == nullptr) return refuse(res, 404, "no such page: " + req.path);
        res.set_content(found->body.data(), found->body.size(), std::string(found->contentType));
    };
    server_.Get("/", asset);
    server_.Get("/app.js", asset);
    server_.Get("/style.css", asset);
    server_.Get("/openapi.json", asset);
}

}  // namespace vesk::tool::serve
