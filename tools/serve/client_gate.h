// What one client (one remote address) may take of the bridge: connections open at once and
// requests per second (a token bucket). The HTTP library hands whole connections to worker
// threads; the gate's task queue learns a connection's client at its first request and
// counts it until the connection ends.
#ifndef VESK_TOOLS_SERVE_CLIENT_GATE_H
#define VESK_TOOLS_SERVE_CLIENT_GATE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tools/serve/serve_config.h"

namespace vesk::tool::serve {

enum class Admission { Admitted, TooManyConnections, TooManyRequests };

class ClientGate {
public:
    explicit ClientGate(const ClientLimits& limits);

    // Called for every request on the worker that serves its connection.
    Admission admit(const std::string& client);

    // The library's task queue: a fixed set of workers, each serving one connection at a time.
    httplib::TaskQueue* make_task_queue();

private:
    friend class GateQueue;
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point refilled;
        unsigned connections = 0;
    };
    void connection_ended(const std::string& client);

    ClientLimits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, Bucket> clients_;
};

}  // namespace vesk::tool::serve

#endif
