// What a sign-in check remembers so as to refuse a replay: keys, each with a value and a time
// after which it may go. They go in time order, each once, so a request costs the same however
// many are remembered (no sweep of them all), and at most `most` are kept. Not thread-safe:
// its owner holds the lock.
#ifndef VESK_TOOLS_ONVIF_REPLAY_CACHE_H
#define VESK_TOOLS_ONVIF_REPLAY_CACHE_H

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "tools/onvif/xml_time.h"

namespace vesk::tool::onvif {

// What a sign-in check does with a request that would be remembered when its cache is full: a
// request that is harmless to repeat (a stop) is let through unremembered, so a full cache
// never refuses a stop; anything else is refused as too busy.
enum class WhenFull { Refuse, AcceptUnremembered };

template <class Value>
class ReplayCache {
public:
    explicit ReplayCache(std::size_t most) : most_(most) {}

    // Forgets what may go by now: the oldest first, and only those.
    void forget_until(WallClock::time_point now) {
        while (!order_.empty() && order_.begin()->first <= now) {
            entries_.erase(order_.begin()->second);
            order_.erase(order_.begin());
        }
    }
    Value* find(const std::string& key) {
        const auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : &found->second;
    }
    bool full() const { return entries_.size() >= most_; }
    // A key not remembered yet; false (and nothing kept) when full.
    bool add(const std::string& key, Value value, WallClock::time_point forgetAt) {
        if (full() || !entries_.try_emplace(key, std::move(value)).second) return false;
        order_.emplace(forgetAt, key);
        return true;
    }
    std::size_t size() const { return entries_.size(); }

private:
    std::size_t most_;
    std::unordered_map<std::string, Value> entries_;
    std::multimap<WallClock::time_point, std::string> order_;  // when each may go
};

}  // namespace vesk::tool::onvif

#endif
