// What a wrong guess at a password or token costs: after a few failed sign-ins, an address and
// a user are each locked for a while that doubles with every further failure. A user's lock
// does not hold at an address where that user has signed in before, so a guesser elsewhere
// never keeps a signed-in client from its stop. Every refused sign-in is logged, with address,
// user and reason but never what was sent, at most so many lines a minute.
#ifndef VESK_TOOLS_ONVIF_SIGN_IN_THROTTLE_H
#define VESK_TOOLS_ONVIF_SIGN_IN_THROTTLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vesk::tool::onvif {

class SignInThrottle {
public:
    // Any clock that only goes forward; tests move their own.
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    using Log = std::function<void(const std::string& line)>;

    static constexpr unsigned kFreeFailures = 5;
    static constexpr std::chrono::seconds kFirstLock{1};
    static constexpr std::chrono::seconds kLongestLock{60};
    // Failures older than this are forgotten.
    static constexpr std::chrono::minutes kMemory{15};
    static constexpr unsigned kLogLinesAMinute = 20;
    static constexpr std::size_t kMostRemembered = 4096;

    // now: empty, the steady clock. log: empty, nothing is logged.
    explicit SignInThrottle(Now now = {}, Log log = {});

    // How long the address must wait before it may try the user again; zero: it may try now.
    std::chrono::milliseconds wait(const std::string& address, const std::string& user);
    // A sign-in that failed: counts against the address and the user, and logs why.
    void failed(const std::string& address, const std::string& user, const std::string& reason);
    // A sign-in refused for a reason that is not a guess (a stale or replayed request): logged,
    // not counted.
    void refused(const std::string& address, const std::string& user, const std::string& reason);
    void succeeded(const std::string& address, const std::string& user);

    // Failed sign-ins counted since start.
    std::uint64_t failures() const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Record {
        unsigned failures = 0;
        TimePoint last{};
        TimePoint lockedUntil{};
    };
    void count(std::map<std::string, Record>& records, const std::string& key, TimePoint now);
    void log(const std::string& line, TimePoint now);
    void forget_old(TimePoint now);

    Now now_;
    Log log_;
    mutable std::mutex mutex_;
    std::map<std::string, Record> addresses_;
    std::map<std::string, Record> users_;
    std::set<std::pair<std::string, std::string>> known_;  // (user, address) that signed in
    std::uint64_t failures_ = 0;
    TimePoint logMinute_{};
    unsigned loggedThisMinute_ = 0;
    std::uint64_t unlogged_ = 0;
};

}  // namespace vesk::tool::onvif

#endif
