/*
 * Runs posted work on one thread per named lane, with one mutex and one condition variable shared
 * by all lanes. post creates a lane and its thread on first use, serve loops on that thread taking
 * work from the front, and stop sets the flag, swaps the lanes out and joins their threads.
 */
#include "tools/http/lanes.h"

#include <cstddef>
#include <utility>

namespace vesk::tool::http {
namespace {

constexpr const char* kSharedLane = "\x01shared";

}  // namespace

Lanes::~Lanes() { stop(); }

void Lanes::post(const std::string& lane, bool urgent, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        auto found = lanes_.find(lane);
        if (found == lanes_.end()) {
            // With 63 lanes, a new name still gets a lane of its own; after that, every new name
            // joins the shared lane, which also counts in lanes_.
            const std::string name = lanes_.size() < kMostLanes ? lane : kSharedLane;
            found = lanes_.find(name);
            if (found == lanes_.end()) {
                found = lanes_.emplace(name, std::make_unique<Lane>()).first;
                Lane& created = *found->second;
                created.thread = std::thread([this, &created] { serve(created); });
            }
        }
        Lane& target = *found->second;
        if (urgent) {
            // After the urgent work already queued, ahead of the rest.
            target.queue.insert(target.queue.begin() + static_cast<std::ptrdiff_t>(target.urgent),
                                std::move(work));
            ++target.urgent;
        } else {
            target.queue.push_back(std::move(work));
        }
    }
    ready_.notify_all();
}

void Lanes::serve(Lane& lane) {
    std::unique_lock lock(mutex_);
    while (true) {
        ready_.wait(lock, [&] { return stopping_ || !lane.queue.empty(); });
        if (stopping_) return;
        std::function<void()> work = std::move(lane.queue.front());
        lane.queue.pop_front();
        if (lane.urgent > 0) --lane.urgent;
        lock.unlock();
        work();
        work = nullptr;  // what it holds goes here, off the lock
        lock.lock();
    }
}

void Lanes::stop() {
    std::map<std::string, std::unique_ptr<Lane>> lanes;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    {
        std::lock_guard lock(mutex_);
        // The lanes are swapped out under the lock and joined outside it, because each serving
        // thread needs the mutex to wake and return.
        lanes.swap(lanes_);
    }
    for (auto& [name, lane] : lanes) {
        if (lane->thread.joinable()) lane->thread.join();
    }
}

}  // namespace vesk::tool::http
