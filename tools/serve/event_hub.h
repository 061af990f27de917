// The bridge's events (frames sent, state changes, line status) for any number of readers of
// the event stream. A fixed ring: a reader that falls behind by more than the ring skips ahead
// and is told how many it missed, so a slow client never holds memory or the bridge back.
#ifndef VESK_TOOLS_SERVE_EVENT_HUB_H
#define VESK_TOOLS_SERVE_EVENT_HUB_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::tool::serve {

struct Event {
    uint64_t sequence = 0;
    std::string type;  // "frame", "state", "line"
    std::string data;  // one line of JSON
};

class EventHub {
public:
    explicit EventHub(std::size_t capacity = 2048);

    void publish(std::string type, std::string data);
    // Waits at most bound for events after cursor; moves cursor past what it returns. missed
    // counts the events that were overwritten before this reader got them.
    std::vector<std::shared_ptr<const Event>> wait_after(uint64_t& cursor,
                                                         std::chrono::milliseconds bound,
                                                         uint64_t& missed);
    // The sequence of the newest event: a new reader starts there.
    uint64_t newest() const;
    // Wakes every reader for good.
    void close();
    bool closed() const;

private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable published_;
    std::vector<std::shared_ptr<const Event>> ring_;
    uint64_t next_ = 1;
    bool closed_ = false;
};

}  // namespace vesk::tool::serve

#endif
