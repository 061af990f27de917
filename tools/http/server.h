// An event-driven HTTP/1.1 server on one network thread: a connection costs a socket and a few
// KiB, not a thread, so slow and idle clients cannot starve the others. It bounds everything a
// client can hold: time from accept to complete headers, then to a complete body, idle time
// between requests and time to take an answer (a stream's writes too, its send queue kept
// small); connections per address, counted from accept; and connections in all. Beyond either
// cap a connection may carry a priority request (a signed-in stop) and is answered 429 or 503
// for anything else; when every place is taken, a connection that has shown no signed-in
// client yet (at any stage before its request is whole) makes room. Handlers that may wait
// run on lanes (see Router). Pipelined requests are answered one after another, in order.
#ifndef VESK_TOOLS_HTTP_SERVER_H
#define VESK_TOOLS_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/clock/clock.h"
#include "tools/http/message.h"
#include "tools/http/request_reader.h"
#include "tools/http/router.h"

namespace vesk::tool::http {

using SteadyTime = Clock::TimePoint;

struct ServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    unsigned connections = 1024;  // served at once, every address together
    unsigned reserve = 32;        // beyond that, for priority requests only
    unsigned perAddress = 16;     // open at once from one address, from accept, but for priority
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
    // The clock the deadlines are read from; tests hand in one they move themselves.
    const Clock* clock = &machine_clock();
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
    // Serves until stop(); call on a thread of its own, which becomes the network thread.
    // Returns once the lanes' work under way is done.
    void run();
    // Any thread; never blocks: closes every connection and makes run() return.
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
