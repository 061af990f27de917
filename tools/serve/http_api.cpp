/*
 * Builds the HTTP front: the server's options, a screen that every request passes before its
 * route, the JSON routes under /api, the event stream and the page's assets. screen runs the cheap
 * rate check first, then the Host check on loopback, the proxy check, origin and content type for
 * changing methods, and last the sign-in. A signed-in stop skips the rate through signed_in_stop,
 * which is the router's priority test. Dome commands go through dome_route, which finds the dome,
 * checks the body, runs the action on the bridge and replies with the dome's state or a status
 * taken from the outcome. Refusals are JSON, or a SOAP fault under /onvif/.
 */
#include "tools/serve/http_api.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "tools/onvif/onvif_service.h"
#include "tools/wire/command_script.h"
#include "tools/serve/request_body.h"
#include "tools/serve/view_json.h"
#include "tools/serve/web_assets.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using http::Request;
using http::Response;

// Caps the events one take call reads from the hub's ring, so a single write stays bounded.
constexpr std::size_t kMostEventsAWrite = 64;

// Text from a request may be anything: bytes that are not UTF-8 go out as U+FFFD.
void reply(Response& res, int status, const json& body) {
    res.status = status;
    res.contentType = "application/json";
    // An indent of -1 gives compact output. Without the replace handler, dump would throw on
    // invalid UTF-8 in a string copied from the request.
    res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void refuse(Response& res, int status, const std::string& message) {
    reply(res, status, json{{"error", message}});
}

// A refusal in the language of the path's front: a SOAP fault under /onvif, else JSON.
void refuse_on(const Request& req, Response& res, int status, const std::string& message) {
    // Only paths with the "/onvif/" prefix get a fault; a bare "/onvif" is answered in JSON.
    if (!req.path.starts_with("/onvif/")) return refuse(res, status, message);
    http::Response fault = onvif::refusal_fault(status, message);
    res.status = fault.status;
    res.body = std::move(fault.body);
    res.contentType = std::move(fault.contentType);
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

// Whether a proxy passed the request on, by the headers proxies add.
bool forwarded(const Request& req) {
    // Only the presence of these headers counts, not their values.
    return req.has_header("Forwarded") || req.has_header("X-Forwarded-For") ||
           req.has_header("X-Real-IP") || req.has_header("X-Forwarded-Host");
}

// Too many wrong tokens from this address: nothing it sends is looked at for a while.
void refuse_guessing(Response& res, std::chrono::milliseconds wait) {
    // Rounding up means any positive wait gives at least 1 s: 1500 ms gives 2, and 1 ms gives 1.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    res.set_header("Retry-After", std::to_string(seconds));
    refuse(res, 429, "too many failed sign-ins: try again in " + std::to_string(seconds) + " s");
}

bool changes_something(const Request& req) {
    return req.method == "POST" || req.method == "PUT" || req.method == "DELETE" ||
           req.method == "PATCH";
}

// The event stream of one reader: its place in the hub's ring, written as Server-Sent Events.
class EventStream final : public http::StreamBody {
public:
    // The cursor starts at the hub's newest event, so the stream carries what follows the reader's
    // arrival, not a backlog.
    explicit EventStream(EventHub& events) : events_(events), cursor_(events.newest()) {}
    ~EventStream() override {
        // A value of 0 means start never subscribed, so a stream dropped before start unsubscribes
        // nothing.
        if (subscription_ != 0) events_.unsubscribe(subscription_);
    }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    void start(std::function<void()> wake) override {
        subscription_ = events_.subscribe(wake);
        // One immediate wake lets the opening lines go out without waiting for the first event.
        wake();
    }

    std::string take(bool& ended) override {
        std::string out;
        if (!opened_) {
            opened_ = true;
            // A comment line, then "retry: 1000", which asks the browser's EventSource to
            // reconnect after 1000 ms.
            out = ": events of this bridge\nretry: 1000\n\n";
        }
        // Once the hub is closed, the stream ends after any opening text still pending.
        if (events_.closed()) {
            ended = true;
            return out;
        }
        uint64_t missed = 0;
        const auto events = events_.read_after(cursor_, kMostEventsAWrite, missed);
        if (missed > 0) {
            // The hub reports events the ring dropped before this reader got to them. The reader
            // gets their count as a "missed" event, for example data {"count":3}.
            out += "event: missed\ndata: {\"count\":" + std::to_string(missed) + "}\n\n";
        }
        for (const auto& event : events) {
            // Each event goes out as an SSE block: the id is its sequence, the event name its
            // type, and the data its text, ending in a blank line.
            out += "id: " + std::to_string(event->sequence) + "\nevent: " + event->type +
                   "\ndata: " + event->data + "\n\n";
        }
        return out;
    }

    // An SSE comment line that clients ignore, sent to keep an idle connection alive.
    std::string heartbeat() override { return ": idle\n\n"; }

private:
    EventHub& events_;
    uint64_t cursor_;
    uint64_t subscription_ = 0;
    bool opened_ = false;
};

// A word is accepted only if its code falls in first..last, both ends included. For example,
// "zoom-in" has a code outside kUp..kDownRight, so the move route refuses it.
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
    // A missing field counts as false, but a field that is present and not a boolean, null
    // included, is a 400.
    if (found == body.end()) return false;
    if (!found->is_boolean()) {
        throw BadRequest(std::string("'").append(field).append("' must be true or false"));
    }
    return found->get<bool>();
}

// The speeds a move may carry: both or neither.
std::optional<Speeds> speeds_of(const json& body) {
    // Each speed is optional and lies in 0..100. Giving exactly one of them is refused.
    const auto first = whole_number(body, "first", 0, 100, false);
    const auto second = whole_number(body, "second", 0, 100, false);
    if (first.has_value() != second.has_value()) {
        throw BadRequest("give the speeds 'first' and 'second' together");
    }
    if (!first) return std::nullopt;
    return Speeds{static_cast<int>(*first), static_cast<int>(*second)};
}

// Maps a failed outcome to an HTTP status. Conflicts with another client's hold give 409, and an
// unavailable line, tour or shutdown gives 503.
int status_of(CommandResult result) {
    switch (result) {
    case CommandResult::Done: return 200;
    case CommandResult::HeldByAnother:
    case CommandResult::EndedByAnother: return 409;
    case CommandResult::DriverRefused: return 500;
    case CommandResult::LineDown:
    case CommandResult::TourNotStarted:
    case CommandResult::ShuttingDown: return 503;
    }
    // Reached only for a value outside the listed cases.
    return 500;
}

// The bridge's message, and what this API offers that other fronts do not.
std::string message_of(const Outcome& outcome) {
    if (outcome.result == CommandResult::HeldByAnother) {
        // Only the HTTP reply adds this hint, because this API's move and lens routes take a
        // "take" flag.
        return outcome.message + "; send \"take\": true to take it over";
    }
    return outcome.message;
}

}  // namespace

// The header, header-count and body caps used for every connection, here and in server_options.
http::ReadLimits HttpApi::read_limits() {
    return http::ReadLimits{kMostHeaderBytes, kMostHeaders, kMostBodyBytes};
}

namespace {

http::ServerOptions server_options(const ServeConfig& config, const Clock& clock) {
    http::ServerOptions options;
    // The server keeps a pointer to the clock, so the bridge's clock must outlive the server.
    options.clock = &clock;
    options.host = config.host;
    options.port = config.port;
    options.connections = config.limits.totalConnections;
    // reserve is added on top of the configured total; the header keeps it for signed-in stops.
    options.reserve = kReservedConnections;
    options.perAddress = config.limits.connections;
    options.limits = HttpApi::read_limits();
    options.trustedProxies = config.trustedProxies;
    // These headers go on every response. CSP limits content to this origin plus data: images.
    // frame-ancestors 'none' and X-Frame-Options DENY forbid framing, and no-store keeps responses
    // out of caches.
    options.commonHeaders = {
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'"},
    };
    return options;
}

}  // namespace

// Members are built in declaration order, and router_ comes before server_, so the server gets a
// router that already exists. Its routes are added afterwards, by routes().
HttpApi::HttpApi(const ServeConfig& config, Bridge& bridge, EventHub& events, AccessGuard& guard)
    : config_(config), bridge_(bridge), events_(events), guard_(guard),
      gate_(config.limits, bridge.clock()), server_(server_options(config, bridge.clock()), router_) {
    // Refusals made by the router itself only know the path. A bare Request carrying that path
    // lets refuse_on choose SOAP or JSON.
    router_.set_refusal([](int status, const std::string& message, std::string_view path) {
        Request req;
        req.path = std::string(path);
        Response res;
        refuse_on(req, res, status, message);
        return res;
    });
    router_.set_screen([this](const Request& req, Response& res) { return screen(req, res); });
    // The router asks this before the rate refuses, and a true answer lets the request past the
    // rate.
    router_.set_priority([this](const Request& req) { return signed_in_stop(req); });
    routes();
}

int HttpApi::bind() { return server_.bind(); }

void HttpApi::run() { server_.run(); }

void HttpApi::stop() {
    // Closing the hub first makes every open EventStream's next take end its stream.
    events_.close();
    server_.stop();
}

void HttpApi::add_route(const std::string& method, const std::string& path,
                        http::Router::Handler handler, http::Router::LaneOf lane) {
    router_.add(method, path, std::move(handler), std::move(lane));
}

http::Router::LaneOf HttpApi::dome_lane() {
    // No such dome: the handler's 404 needs no lane.
    return [this](const Request& req) { return bridge_.lane_of(req.params[0]); };
}

bool HttpApi::signed_in_stop(const Request& req) {
    // A dome stop counts as a priority only with valid credentials in Authorization or the session
    // cookie. Stops from other fronts are judged by the tests they registered.
    if (req.method == "POST" && req.path.starts_with("/api/domes/") && req.path.ends_with("/stop")) {
        return guard_.admits(req.header("Authorization"), req.header("Cookie"));
    }
    for (const http::Router::Test& test : otherStops_) {
        if (test(req)) return true;
    }
    return false;
}

bool HttpApi::answers_to(const std::string& name) const {
    std::string lower = name;
    // The Host name is lower-cased, but config hostNames are compared as stored, so they match
    // only if written in lower case.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return is_loopback(lower) || std::find(config_.hostNames.begin(), config_.hostNames.end(),
                                           lower) != config_.hostNames.end();
}

bool HttpApi::screen(const Request& req, Response& res) {
    // A stop from a signed-in client is never held back by the rate; the rate, the cheap
    // check, comes first, and a body is looked into only when the rate would refuse it.
    if (gate_.admit(req.remote) == Admission::TooManyRequests && !router_.priority(req)) {
        res.set_header("Retry-After", "1");
        refuse_on(req, res, 429, "too many requests from " + req.remote + " (at most " +
                             std::to_string(config_.limits.requestsPerSecond) + " per second)");
        return true;
    }
    const std::string host = req.header("Host");
    // On loopback the bridge answers only to this machine's names and those the config gives,
    // on every front: a page elsewhere must not reach it by pointing a name of its own at
    // 127.0.0.1.
    if (is_loopback(config_.host) && !answers_to(host_of(host))) {
        refuse_on(req, res, 403, "Host '" + host + "' refused: listening on loopback, this bridge "
                                 "answers only to 127.0.0.1, [::1], localhost and host_names");
        return true;
    }
    // A proxy makes every client look local: then only credentials let a request in.
    if (!guard_.required() && forwarded(req)) {
        refuse_on(req, res, 403, "request through a proxy refused: this bridge has no credentials; set "
                         "token_file (and onvif.users_file) to serve through a proxy");
        return true;
    }
    const bool api = req.path.starts_with("/api/");
    // Only POST, PUT, DELETE and PATCH are checked. A request without Origin, as non-browser
    // clients send it, passes this check.
    if (changes_something(req)) {
        const std::string origin = req.header("Origin");
        if (!origin.empty() && !same_origin(origin, host)) {
            refuse_on(req, res, 403, "cross-origin request from " + origin + " refused");
            return true;
        }
        // A prefix match, so "application/json; charset=utf-8" passes. Non-API paths such as ONVIF
        // are not held to JSON.
        if (api && !req.header("Content-Type").starts_with("application/json")) {
            refuse_on(req, res, 415, "send the request with Content-Type: application/json");
            return true;
        }
    }
    // Open without sign-in: every path outside /api/, /api/info, and the sign-in POST itself.
    // DELETE /api/session still needs sign-in.
    const bool open = !api || req.path == "/api/info" ||
                      (req.path == "/api/session" && req.method == "POST");
    if (open) return false;
    const AccessGuard::SignIn signIn =
        guard_.sign_in(req.header("Authorization"), req.header("Cookie"), req.remote);
    if (signIn.admitted) return false;
    // A positive wait means this address is locked out; a 429 goes out before any 401.
    if (signIn.wait.count() > 0) {
        refuse_guessing(res, signIn.wait);
        return true;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    // The message depends on whether any credential came: an Authorization header or a non-empty
    // session cookie gives "wrong token", otherwise the reply says how to sign in.
    const bool tried = req.has_header("Authorization") ||
                       !cookie_value(req.header("Cookie"), kSessionCookie).empty();
    refuse_on(req, res, 401, tried ? "wrong token" : "this bridge needs its token: send "
                                             "Authorization: Bearer TOKEN");
    return true;
}

void HttpApi::dome_route(const std::string& method, const std::string& action,
                         std::vector<std::string> fields, DomeAction run) {
    // Every dome route accepts "client" besides its own fields.
    fields.emplace_back("client");
    auto handler = [this, fields = std::move(fields), run = std::move(run)](const Request& req,
                                                                          Response& res) {
        std::string why;
        Bridge::Dome* dome = bridge_.find(req.params[0], why);
        if (dome == nullptr) return refuse(res, 404, why);
        Outcome outcome;
        try {
            // A BadRequest thrown by run itself, such as an unknown direction, also ends as a 400
            // here.
            const json body = parse_body(req.body, fields);
            outcome = run(*dome, body, client_of(body, req.remote));
        } catch (const BadRequest& e) {
            return refuse(res, 400, e.what());
        }
        if (!outcome.ok()) return refuse(res, status_of(outcome.result), message_of(outcome));
        // On success the reply is the dome's view after the action, not an echo of the command.
        reply(res, 200, dome_json(bridge_.view(*dome)));
    };
    // The "{}" segment is the dome's name, handed to the handler and to dome_lane as params[0].
    router_.add(method, "/api/domes/{}/" + action, std::move(handler), dome_lane());
}

void HttpApi::routes() {
    const LeaseBounds lease = config_.lease;
    // A missing lease_ms gives the configured default. A given value must lie between the shortest
    // and longest lease, both ends included.
    auto leaseOf = [lease](const json& body) {
        const auto ms = whole_number(body, "lease_ms", lease.shortest.count(),
                                     lease.longest.count(), false);
        return ms ? std::chrono::milliseconds(*ms) : lease.defaultLease;
    };

    // Open to all, so a page can learn before sign-in whether a token is needed and what lease
    // bounds apply.
    router_.add("GET", "/api/info", [this, lease](const Request& req, Response& res) {
        reply(res, 200,
              json{{"token_required", guard_.required()},
                   {"signed_in", guard_.admits(req.header("Authorization"), req.header("Cookie"))},
                   {"lease_ms", {{"default", lease.defaultLease.count()},
                                 {"min", lease.shortest.count()},
                                 {"max", lease.longest.count()}}}});
    });
    router_.add("POST", "/api/session", [this](const Request& req, Response& res) {
        json body;
        try {
            body = parse_body(req.body, {"token"});
            const std::string token = text_field(body, "token");
            // With no token configured, every sign-in succeeds and no cookie is set.
            if (!guard_.required()) return reply(res, 200, json{{"signed_in", true}});
            std::chrono::milliseconds wait{0};
            const auto session = guard_.open_session(token, req.remote, wait);
            // A locked-out address gets a 429 even when its token is right.
            if (wait.count() > 0) return refuse_guessing(res, wait);
            if (!session) return refuse(res, 401, "wrong token");
            // The cookie has no Max-Age, so it lasts for the browser session. HttpOnly hides it
            // from scripts, and SameSite=Strict keeps other sites' requests from carrying it.
            res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + *session +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            reply(res, 200, json{{"signed_in", true}});
        } catch (const BadRequest& e) {
            refuse(res, 400, e.what());
        }
    });
    router_.add("DELETE", "/api/session", [this](const Request& req, Response& res) {
        guard_.close_session(req.header("Cookie"));
        // Max-Age=0 makes the browser drop the cookie at once.
        res.set_header("Set-Cookie", std::string(kSessionCookie) +
                                         "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        reply(res, 200, json{{"signed_in", false}});
    });

    // What reads every line waits on the slowest: its own lane, apart from every line's.
    const http::Router::LaneOf everyLine = [](const Request&) { return std::string(kEveryLineLane); };
    // These read every line, so they run on the shared everyLine lane rather than a single dome's
    // lane.
    router_.add("GET", "/api/domes", [this](const Request&, Response& res) {
        reply(res, 200, json{{"domes", domes_json(bridge_.views())}});
    }, everyLine);
    router_.add("GET", "/api/domes/{}", [this](const Request& req, Response& res) {
        std::string why;
        Bridge::Dome* dome = bridge_.find(req.params[0], why);
        if (dome == nullptr) return refuse(res, 404, why);
        reply(res, 200, dome_json(bridge_.view(*dome)));
    }, dome_lane());
    router_.add("GET", "/api/lines", [this](const Request&, Response& res) {
        reply(res, 200, json{{"lines", lines_json(bridge_.line_views())}});
    }, everyLine);
    // Has no lane, so it runs on the network thread. The response body is the stream, not a
    // string.
    router_.add("GET", "/api/events", [this](const Request&, Response& res) {
        res.contentType = "text/event-stream";
        // Asks a buffering proxy such as nginx to pass events through at once.
        res.set_header("X-Accel-Buffering", "no");
        res.stream = std::make_shared<EventStream>(events_);
    });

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
        // Move and lens share one handler shape. The lease, take and speeds fields are optional,
        // and held.field is required by text_field.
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
                       // take asks the bridge to take over a dome held by another client.
                       request.take = flag_field(body, "take");
                       request.speeds = speeds_of(body);
                       return bridge_.move(dome, request);
                   });
    }
    // A stop takes no fields but "client".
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
    // Unlike a move, both speeds are required here.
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
                   // tour_block turns the body's "entries" into the bytes the start-tour command
                   // carries.
                   return bridge_.command(dome, kStartTour, tour_block(body), client);
               });

    auto asset = [](const Request& req, Response& res) {
        // Assets are looked up by exact path. The asset's content type and body go out unchanged.
        const WebAsset* found = find_web_asset(req.path);
        if (found == nullptr) return refuse(res, 404, "no such page: " + req.path);
        res.contentType = std::string(found->contentType);
        res.body = std::string(found->body);
    };
    // Browsers ask for /favicon.ico whatever the page says: it gets the page's icon.
    for (const char* path :
         {"/", "/app.js", "/style.css", "/icon.svg", "/favicon.ico", "/openapi.json"}) {
        router_.add("GET", path, asset);
    }
}

}  // namespace vesk::tool::serve
