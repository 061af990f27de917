// Worker threads for the handlers that may wait (on a device, a lock, a driver's own bound),
// so that the network thread never does: one thread per lane, so that whatever waits on one
// lane never delays another. A lane runs its work in arrival order, except that urgent work (a
// stop) goes ahead of everything still queued on it.
#ifndef VESK_TOOLS_HTTP_LANES_H
#define VESK_TOOLS_HTTP_LANES_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vesk::tool::http {

class Lanes {
public:
    // Lanes beyond this many share one thread: lane names come from the routes, but a thread
    // per name must stay bounded whatever they return.
    static constexpr std::size_t kMostLanes = 64;

    Lanes() = default;
    // stop()
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    // Any thread; never blocks on the work. Work posted after stop() is dropped.
    void post(const std::string& lane, bool urgent, std::function<void()> work);
    // Any thread but a lane's own: waits for the work under way, drops what is queued, joins.
    void stop();

private:
    struct Lane {
        std::deque<std::function<void()>> queue;
        std::size_t urgent = 0;  // at the front of the queue
        std::thread thread;
    };
    void serve(Lane& lane);

    std::mutex mutex_;
    std::condition_variable ready_;
    bool stopping_ = false;
    std::map<std::string, std::unique_ptr<Lane>> lanes_;
};

}  // namespace vesk::tool::http

#endif
