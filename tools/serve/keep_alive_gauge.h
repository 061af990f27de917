// The keep-alive period a dome gets on the wire, smoothed over its repeats: it stretches beyond
// the library's 200 ms when more domes move than the line carries. Times are the line's.
#ifndef VESK_TOOLS_SERVE_KEEP_ALIVE_GAUGE_H
#define VESK_TOOLS_SERVE_KEEP_ALIVE_GAUGE_H

#include <optional>

namespace vesk::tool::serve {

class KeepAliveGauge {
public:
    // A frame left for the dome at timeMs; repeat says whether it was a keep-alive repeat.
    void sent(double timeMs, bool repeat) {
        if (!repeat) {
            lastRepeatMs_.reset();
            periodMs_.reset();
            return;
        }
        if (lastRepeatMs_) {
            const double gap = timeMs - *lastRepeatMs_;
            periodMs_ = periodMs_ ? *periodMs_ * 0.8 + gap * 0.2 : gap;
        }
        lastRepeatMs_ = timeMs;
    }
    // Nothing until two repeats in a row have gone out.
    std::optional<double> period_ms() const { return periodMs_; }

private:
    std::optional<double> lastRepeatMs_;
    std::optional<double> periodMs_;
};

}  // namespace vesk::tool::serve

#endif
