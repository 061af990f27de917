// The command ids a site has seen lately, so that a command the broker or its sender delivers
// twice (QoS 1 gives at-least-once) is done once.
#ifndef VESK_TOOLS_MQTT_RECENT_IDS_H
#define VESK_TOOLS_MQTT_RECENT_IDS_H

#include <cstddef>
#include <deque>
#include <set>
#include <string>

namespace vesk::tool::mqtt {

class RecentIds {
public:
    explicit RecentIds(std::size_t capacity = 1024) : capacity_(capacity) {}
    // True the first time a client's id is seen (within the last capacity ids); false for a
    // repeat.
    bool first_time(const std::string& client, const std::string& id);

private:
    std::size_t capacity_;
    std::deque<std::string> order_;
    std::set<std::string> seen_;
};

}  // namespace vesk::tool::mqtt

#endif
