#include "tools/serve/client_gate.h"

#include <algorithm>

namespace vesk::tool::serve {
namespace {

// The connection this worker serves: whose it is once its first request has been seen, and
// whether it was refused for being one too many.
struct ConnectionSlot {
    ClientGate* gate = nullptr;
    std::string client;
    bool counted = false;
    bool refused = false;
};
thread_local ConnectionSlot tSlot;

}  // namespace

class GateQueue final : public httplib::TaskQueue {
public:
    GateQueue(ClientGate& gate, unsigned workers) : gate_(gate) {
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    }
    ~GateQueue() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
        }
        ready_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            closing_ = true;
        }
        ready_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

private:
    void work() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // closing, and every accepted connection served
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            tSlot = ConnectionSlot{};
            tSlot.gate = &gate_;
            job();
            if (tSlot.counted) gate_.connection_ended(tSlot.client);
            tSlot = ConnectionSlot{};
        }
    }

    ClientGate& gate_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::vector<std::thread> workers_;
};

ClientGate::ClientGate(const ClientLimits& limits) : limits_(limits) {}

httplib::TaskQueue* ClientGate::make_task_queue() {
    return new GateQueue(*this, limits_.totalConnections);
}

Admission ClientGate::admit(const std::string& client) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (clients_.size() > 4096) {
        // Forget clients that have nothing open and a full bucket again.
        std::erase_if(clients_, [&](const auto& entry) {
            const Bucket& b = entry.second;
            return b.connections == 0 &&
                   now - b.refilled > std::chrono::duration<double>(limits_.burst /
                                                                    limits_.requestsPerSecond);
        });
    }
    auto [found, added] = clients_.try_emplace(client);
    Bucket& bucket = found->second;
    if (added) {
        bucket.tokens = limits_.burst;
        bucket.refilled = now;
    }
    if (tSlot.gate == this && !tSlot.counted && !tSlot.refused) {
        if (bucket.connections >= limits_.connections) {
            tSlot.refused = true;
        } else {
            ++bucket.connections;
            tSlot.counted = true;
            tSlot.client = client;
        }
    }
    if (tSlot.refused) return Admission::TooManyConnections;
    const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
    bucket.tokens = std::min(limits_.burst, bucket.tokens + seconds * limits_.requestsPerSecond);
    bucket.refilled = now;
    if (bucket.tokens < 1) return Admission::TooManyRequests;
    bucket.tokens -= 1;
    return Admission::Admitted;
}

void ClientGate::connection_ended(const std::string& client) {
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(client);
    if (found != clients_.end() && found->second.connections > 0) --found->second.connections;
}

}  // namespace vesk::tool::serve
