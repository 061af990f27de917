/*
 * Counts probes within a fixed one-second window that restarts at the first call a second or more
 * after the last restart, clearing every sender's count with it.
 */
#include "tools/onvif/discovery_budget.h"

namespace vesk::tool::onvif {

bool DiscoveryBudget::take(const std::string& sender, TimePoint now) {
    if (now - windowStart_ >= std::chrono::seconds(1)) {
        windowStart_ = now;
        inWindow_ = 0;
        bySender_.clear();
    }
    if (inWindow_ >= mostPerSecond_) return false;
    int& fromSender = bySender_[sender];
    if (fromSender >= mostPerSender_) return false;
    ++fromSender;
    ++inWindow_;
    return true;
}

}  // namespace vesk::tool::onvif
