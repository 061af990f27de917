#ifndef VESK_PLATFORM_EVENT_H
#define VESK_PLATFORM_EVENT_H

#include <atomic>
#include <cstdint>

namespace vesk::platform {

enum class WaitResult { Signalled, TimedOut, Failed };

// A manual-reset event: once set it stays set, releasing every waiter, until reset.
// The object holds exactly one handle, which hosts may read; it is null until create() and
// after close(). The destructor closes it.
class Event {
public:
    Event() = default;
    ~Event() { close(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    // Creates the event, not signalled. False on failure.
    bool create();
    void set();
    void reset();
    // Waits at most ms milliseconds for the event. An invalid event fails at once.
    WaitResult wait_for(uint32_t ms);
    void close();

private:
    std::atomic<void*> handle_{nullptr};
};

}  // namespace vesk::platform

#endif
