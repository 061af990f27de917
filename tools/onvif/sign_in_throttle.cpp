/*
 * Counts failed sign-ins per address and per user in two ordered maps, turns each count past
 * kFreeFailures into a lock time, and answers wait() from those locks. Every public method takes
 * mutex_, and the private helpers count, log and forget_old run with it held. failed() trims the
 * maps before counting, so each stays at kMostRemembered or below. succeeded() clears the address
 * and remembers the (user, address) pair that wait() uses to skip the user's lock. All refusals go
 * through log(), which passes kLogLinesAMinute lines a minute and only counts the rest.
 */
#include "tools/onvif/sign_in_throttle.h"

#include <algorithm>

namespace vesk::tool::onvif {
namespace {

// Names come from the request: only printable ASCII reaches the log, and not much of it.
std::string printable(const std::string& text) {
    // Only the first 64 characters are kept. Any byte outside space to tilde, including bytes
    // above 0x7F, becomes '?', and an empty name logs as '-'.
    std::string out;
    for (const char c : text.substr(0, 64)) {
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out.empty() ? "-" : out;
}

}  // namespace

// An empty now falls back to the steady clock, so now_ is always callable; an empty log is kept
// and checked in log().
SignInThrottle::SignInThrottle(Now now, Log log)
    : now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      log_(std::move(log)) {}

std::chrono::milliseconds SignInThrottle::wait(const std::string& address, const std::string& user) {
    std::lock_guard lock(mutex_);
    const TimePoint now = now_();
    // until starts at now, so the result is never negative and is zero when no lock ends later.
    TimePoint until = now;
    if (const auto found = addresses_.find(address); found != addresses_.end()) {
        until = std::max(until, found->second.lockedUntil);
    }
    // The user's lock is skipped at an address where that user has succeeded, so failures from
    // elsewhere do not hold up that client.
    if (const auto found = users_.find(user);
        found != users_.end() && !known_.contains({user, address})) {
        until = std::max(until, found->second.lockedUntil);
    }
    // Rounded up, so a lock with 0.4 ms left reports 1 ms rather than zero.
    return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

void SignInThrottle::count(std::map<std::string, Record>& records, const std::string& key,
                           TimePoint now) {
    Record& record = records[key];
    // A gap longer than kMemory since the last failure starts the count again from zero.
    if (now - record.last > kMemory) record.failures = 0;
    record.last = now;
    ++record.failures;
    // Example: failures 6 gives doublings 0 and a 1 s lock, 7 gives 2 s, 11 gives 32 s, and 12 or
    // more would give 64 s but is capped at kLongestLock, 60 s. Capping doublings at 6 keeps the
    // shift small.
    if (record.failures > kFreeFailures) {
        const unsigned doublings = std::min(record.failures - kFreeFailures - 1, 6u);
        const auto lock = std::min<std::chrono::seconds>(kFirstLock * (1u << doublings), kLongestLock);
        record.lockedUntil = now + lock;
    }
}

void SignInThrottle::failed(const std::string& address, const std::string& user,
                            const std::string& reason) {
    std::lock_guard lock(mutex_);
    const TimePoint now = now_();
    // Trimmed before counting, so the inserts below leave each map at no more than
    // kMostRemembered.
    forget_old(now);
    ++failures_;
    count(addresses_, address, now);
    count(users_, user, now);
    // The count logged is the address's count just updated, so it is at least 1.
    log("sign-in refused: address " + printable(address) + ", user " + printable(user) + ": " +
            reason + " (failure " + std::to_string(addresses_[address].failures) +
            " from this address)",
        now);
}

void SignInThrottle::refused(const std::string& address, const std::string& user,
                             const std::string& reason) {
    std::lock_guard lock(mutex_);
    // Logged under the same per-minute limit, but no count or lock changes.
    log("sign-in refused: address " + printable(address) + ", user " + printable(user) + ": " +
            reason,
        now_());
}

void SignInThrottle::succeeded(const std::string& address, const std::string& user) {
    std::lock_guard lock(mutex_);
    // Only the address record is cleared; the user's failures and lock remain in force for other
    // addresses.
    addresses_.erase(address);
    // When full, the first pair in sorted order goes, not the oldest one.
    if (known_.size() >= kMostRemembered) known_.erase(known_.begin());
    known_.emplace(user, address);
}

std::uint64_t SignInThrottle::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

void SignInThrottle::log(const std::string& line, TimePoint now) {
    if (!log_) return;
    // A new minute begins with the first line at least a minute after logMinute_. The lines
    // dropped in the minute before are reported then as one summary, so that summary waits for the
    // next refusal.
    if (now - logMinute_ >= std::chrono::minutes(1)) {
        if (unlogged_ > 0) {
            log_("sign-in refused " + std::to_string(unlogged_) + " more time(s), not logged one by one");
        }
        logMinute_ = now;
        loggedThisMinute_ = 0;
        unlogged_ = 0;
    }
    // Past kLogLinesAMinute lines in this minute, lines are only counted.
    if (loggedThisMinute_ >= kLogLinesAMinute) {
        ++unlogged_;
        return;
    }
    ++loggedThisMinute_;
    log_(line);
}

void SignInThrottle::forget_old(TimePoint now) {
    for (auto* records : {&addresses_, &users_}) {
        // Below the limit nothing is swept, so most failures cost no pass over the map.
        if (records->size() < kMostRemembered) continue;
        // Only records that are both idle past kMemory and no longer locked are dropped here.
        std::erase_if(*records, [&](const auto& entry) {
            return now - entry.second.last > kMemory && entry.second.lockedUntil <= now;
        });
        // Still full of live records: the oldest go, so memory stays bounded.
        while (records->size() >= kMostRemembered) {
            // Each removal scans the whole map for the smallest last; a removed record takes any
            // lock it held with it.
            const auto oldest = std::min_element(records->begin(), records->end(),
                                                 [](const auto& a, const auto& b) {
                                                     return a.second.last < b.second.last;
                                                 });
            records->erase(oldest);
        }
    }
}

}  // namespace vesk::tool::onvif
