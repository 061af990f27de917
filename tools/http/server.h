// An event-driven HTTP/1.1 server on one thread: a connection costs a socket and a few KiB, not
// a thread, so slow and idle clients cannot starve the others. It bounds everything a client
// can hold: time from accept to complete headers, then to a complete body, idle time between
// requests and time to take an answer; connections per address, counted from accept; and
// connections in all, beyond which it keeps a reserve for priority requests (a stop) and
// answers everything else 503. Pipelined requests are answered one after another, in order.
#ifndef VESK_TOOLS_HTTP_SERVER_H
#define VESK_TOOLS_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/http/message.h"
#include "tools/http/request_reader.h"
#include "tools/http/router.h"

namespace vesk::tool::http {

using SteadyTime = std::chrono::steady_clock::time_point;
// The clock the deadlines are read from; tests hand in one they move themselves.
using NowFunction = std::function<SteadyTime()>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    unsigned connections = 1024;  // served at once, every address together
    unsigned reserve = 32;        // beyond that, for priority requests only
    unsigned perAddress = 16;     // open at once from one address, from accept
    std::chrono::milliseconds headerTime{5000};   // from accept (or the last answer) to headers
    std::chrono::milliseconds bodyTime{5000};     // from the headers to the whole body
    std::chrono::milliseconds idleTime{5000};     // between requests on a kept-alive connection
    std::chrono::milliseconds writeTime{10000};   // for a client to take an answer
    std::chrono::milliseconds heartbeat{15000};   // a quiet stream writes its heartbeat
    std::chrono::milliseconds checkEvery{250};    // how often deadlines are looked at
    ReadLimits limits;
    Fields commonHeaders;  // on every answer
    // Proxies whose X-Forwarded-For names the client, for the handlers (the per-address
    // connection count is the socket's, from accept).
    std::vector<std::string> trustedProxies;
    NowFunction now;       // empty: the steady clock
};

class Server {
public:
    Server(ServerOptions options, const Router& router);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; the port (the chosen one for port 0), or -1 with error() saying why.
    int bind();
    const std::string& error() const { return error_; }
    // Serves until stop(); call on a thread of its own.
    void run();
    // From any thread: closes every connection and makes run() return.
    void stop();

    std::size_t open_connections() const { return open_.load(); }

    class Impl;  // in server.cpp

private:
    friend class Connection;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::size_t> open_{0};
    std::string error_;
};

}  // namespace vesk::tool::http

#endif
