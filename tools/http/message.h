// What a route sees of an HTTP request and gives back: plain values with no trace of the
// server underneath, so that any front (the JSON API, a SOAP front) can register routes.
#ifndef VESK_TOOLS_HTTP_MESSAGE_H
#define VESK_TOOLS_HTTP_MESSAGE_H

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::tool::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Whether two header names (or tokens) are the same, ignoring ASCII case.
bool same_name(std::string_view a, std::string_view b);
// The value of the first field with that name (any case), or "".
std::string field_value(const Fields& fields, std::string_view name);
bool has_field(const Fields& fields, std::string_view name);

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: "/api/domes/1?x=y"
    std::string path;    // percent-decoded, without the query: "/api/domes/1"
    std::string query;
    Fields headers;
    std::string body;    // decoded from chunks when it came chunked
    std::string remote;  // the client's address: "127.0.0.1", "::1"
    std::vector<std::string> params;  // what the route's "{}" segments matched, in order
    // The router's priority verdict once asked, so that a request is judged (and perhaps
    // parsed) once, however many steps ask.
    mutable std::optional<bool> priority;
    // What a front learned of the body while the request was judged (its parsed form), kept
    // for the handler, so that a body is parsed once.
    mutable std::any parsed;

    std::string header(std::string_view name) const { return field_value(headers, name); }
    bool has_header(std::string_view name) const { return has_field(headers, name); }
};

// Who sent the request: the address in X-Forwarded-For that the proxy it came through added
// (the last one), when that proxy is one of trustedProxies; otherwise the peer's address.
std::string forwarded_client(const Request& request, const std::vector<std::string>& trustedProxies);

// A body without an end, written as it comes (an event stream). The server asks take() for
// text whenever its last write is done; when there is none it waits until the wake function
// it handed over in start() is called (from any thread).
class StreamBody {
public:
    virtual ~StreamBody() = default;
    virtual void start(std::function<void()> wake) = 0;
    // What to write now ("" when nothing is waiting); ended becomes true when the stream is over.
    virtual std::string take(bool& ended) = 0;
    // What to write when the stream has been quiet for a while, to find a reader that has gone.
    virtual std::string heartbeat() = 0;
};

struct Response {
    int status = 200;
    Fields headers;
    std::string contentType;
    std::string body;
    std::shared_ptr<StreamBody> stream;  // set: an endless chunked body instead of body
    bool close = false;                  // close the connection after this answer

    void set_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    std::string header(std::string_view name) const { return field_value(headers, name); }
};

}  // namespace vesk::tool::http

#endif
