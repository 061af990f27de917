// The bridge's events (frames sent, state changes, line status) for any number of readers of
// the event stream. A fixed ring: a reader that falls behind by more than the ring skips ahead
// and is told how many it missed, so a slow client never holds memory or the bridge back.
// Readers either wait on a thread of their own or subscribe and are told when to read.
#ifndef VESK_TOOLS_SERVE_EVENT_HUB_H
#define VESK_TOOLS_SERVE_EVENT_HUB_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
    // Without waiting: at most most events after cursor, as wait_after.
    std::vector<std::shared_ptr<const Event>> read_after(uint64_t& cursor, std::size_t most,
                                                         uint64_t& missed);
    // notify is called (on the publishing thread, briefly) after each event and at close.
    uint64_t subscribe(std::function<void()> notify);
    void unsubscribe(uint64_t subscription);
    // The sequence of the newest event: a new reader starts there.
    uint64_t newest() const;
    // Wakes every reader for good.
    void close();
    bool closed() const;

private:
    // What read_after and wait_after take, with the hub's lock held.
    std::vector<std::shared_ptr<const Event>> take_after(const std::lock_guard<std::mutex>& held,
                                                         uint64_t& cursor, std::size_t most,
                                                         uint64_t& missed) const;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable published_;
    std::vector<std::shared_ptr<const Event>> ring_;
    uint64_t next_ = 1;
    bool closed_ = false;
    std::mutex subscribersMutex_;
    std::map<uint64_t, std::function<void()>> subscribers_;
    uint64_t nextSubscription_ = 1;

    void notify_subscribers();
};

}  // namespace vesk::tool::serve

#endif
