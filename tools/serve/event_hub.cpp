/*
 * Keeps the newest capacity events in a ring indexed by sequence modulo capacity, with sequences
 * from 1 so that a cursor of 0 means nothing read yet. publish and close change state under
 * mutex_. They then wake threads blocked in wait_after through the condition variable and call
 * subscriber callbacks under a separate mutex.
 */
#include "tools/serve/event_hub.h"

namespace vesk::tool::serve {

EventHub::EventHub(std::size_t capacity) : capacity_(capacity), ring_(capacity) {}

void EventHub::publish(std::string type, std::string data) {
    {
        std::lock_guard lock(mutex_);
        auto event = std::make_shared<Event>();
        event->sequence = next_;
        event->type = std::move(type);
        event->data = std::move(data);
        ring_[next_ % capacity_] = std::move(event);
        ++next_;
    }
    published_.notify_all();
    // Callbacks run after mutex_ is released, so one that calls read_after does not deadlock.
    notify_subscribers();
}

void EventHub::notify_subscribers() {
    std::lock_guard lock(subscribersMutex_);
    for (const auto& [id, notify] : subscribers_) notify();
}

uint64_t EventHub::subscribe(std::function<void()> notify) {
    std::lock_guard lock(subscribersMutex_);
    const uint64_t id = nextSubscription_++;
    subscribers_.emplace(id, std::move(notify));
    return id;
}

void EventHub::unsubscribe(uint64_t subscription) {
    std::lock_guard lock(subscribersMutex_);
    subscribers_.erase(subscription);
}

std::vector<std::shared_ptr<const Event>> EventHub::read_after(uint64_t& cursor, std::size_t most,
                                                               uint64_t& missed) {
    std::lock_guard lock(mutex_);
    return take_after(lock, cursor, most, missed);
}

std::vector<std::shared_ptr<const Event>> EventHub::take_after(
    const std::lock_guard<std::mutex>& /*held*/, uint64_t& cursor, std::size_t most,
    uint64_t& missed) const {
    std::vector<std::shared_ptr<const Event>> events;
    missed = 0;
    if (closed_) return events;
    // Oldest sequence still held: with capacity 2048 and next_ 3000 the ring holds 952 to 2999;
    // before it first wraps, 1.
    const uint64_t oldest = next_ > capacity_ ? next_ - capacity_ : 1;
    if (cursor + 1 < oldest) {
        // A cursor of 900 then reports 51 missed and resumes after 951.
        missed = oldest - cursor - 1;
        cursor = oldest - 1;
    }
    for (uint64_t s = cursor + 1; s < next_ && events.size() < most; ++s) {
        events.push_back(ring_[s % capacity_]);
        cursor = s;
    }
    return events;
}

std::vector<std::shared_ptr<const Event>> EventHub::wait_after(uint64_t& cursor,
                                                               std::chrono::milliseconds bound,
                                                               uint64_t& missed) {
    std::unique_lock lock(mutex_);
    // Wakes when the newest sequence passes the cursor, at close, or once bound has elapsed.
    published_.wait_for(lock, bound, [&] { return closed_ || next_ - 1 > cursor; });
    // The held mutex moves into a lock_guard, as take_after requires; release keeps the
    // unique_lock from unlocking it a second time.
    const std::lock_guard<std::mutex> held(*lock.release(), std::adopt_lock);
    return take_after(held, cursor, capacity_, missed);
}

uint64_t EventHub::newest() const {
    std::lock_guard lock(mutex_);
    return next_ - 1;
}

void EventHub::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    published_.notify_all();
    notify_subscribers();
}

bool EventHub::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace vesk::tool::serve
