// How many probes discovery answers: so many a second in all, and of those at most a few for
// any one sender, so that a noisy sender (or one whose address is forged) cannot use up the
// replies for everyone else. Only datagrams that are probes for this device are counted.
#ifndef VESK_TOOLS_ONVIF_DISCOVERY_BUDGET_H
#define VESK_TOOLS_ONVIF_DISCOVERY_BUDGET_H

#include <chrono>
#include <map>
#include <string>

namespace vesk::tool::onvif {

class DiscoveryBudget {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    DiscoveryBudget(int mostPerSecond, int mostPerSenderPerSecond)
        : mostPerSecond_(mostPerSecond), mostPerSender_(mostPerSenderPerSecond) {}

    // Whether a probe from sender at now may be answered; counts it when it may.
    bool take(const std::string& sender, TimePoint now);

private:
    int mostPerSecond_;
    int mostPerSender_;
    TimePoint windowStart_{};
    int inWindow_ = 0;
    std::map<std::string, int> bySender_;  // this window's; cleared with it
};

}  // namespace vesk::tool::onvif

#endif
