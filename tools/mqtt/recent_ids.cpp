#include "tools/mqtt/recent_ids.h"

namespace vesk::tool::mqtt {

bool RecentIds::first_time(const std::string& client, const std::string& id) {
    // The client's name holds no '\n', so the pair cannot be mistaken for another.
    std::string entry = client + '\n' + id;
    if (seen_.contains(entry)) return false;
    if (order_.size() == capacity_) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    seen_.insert(entry);
    order_.push_back(std::move(entry));
    return true;
}

}  // namespace vesk::tool::mqtt
