// What a wrong guess costs, on a clock the test moves: the free failures, the lock of the
// address and of the user and how it grows, the addresses a user's lock spares, and the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/onvif/sign_in_throttle.h"

namespace vesk::tool::onvif::test {
namespace {

using namespace std::chrono_literals;
using Throttle = SignInThrottle;

class ThrottleTest : public ::testing::Test {
protected:
    void fail(const std::string& address, const std::string& user, int times) {
        for (int i = 0; i < times; ++i) throttle_.failed(address, user, "wrong password");
    }

    std::chrono::steady_clock::time_point now_{std::chrono::hours(100)};
    std::vector<std::string> log_;
    Throttle throttle_{[this] { return now_; }, [this](const std::string& line) { log_.push_back(line); }};
};

TEST_F(ThrottleTest, AfterTheFreeFailuresTheAddressAndTheUserWaitLongerAndLonger) {
    fail("192.0.2.1", "admin", Throttle::kFreeFailures);
    EXPECT_EQ(throttle_.wait("192.0.2.1", "admin"), 0ms);
    fail("192.0.2.1", "admin", 1);
    EXPECT_EQ(throttle_.wait("192.0.2.1", "admin"), 1000ms);
    EXPECT_EQ(throttle_.wait("192.0.2.1", "viewer"), 1000ms);  // the address is locked
    EXPECT_EQ(throttle_.wait("192.0.2.2", "admin"), 1000ms);   // so is the user, elsewhere
    EXPECT_EQ(throttle_.wait("192.0.2.2", "viewer"), 0ms);     // nobody else
    now_ += 400ms;
    EXPECT_EQ(throttle_.wait("192.0.2.1", "admin"), 600ms);
    now_ += 600ms;
    EXPECT_EQ(throttle_.wait("192.0.2.1", "admin"), 0ms);

    // Each further failure doubles the lock, up to its longest.
    const std::vector<std::chrono::milliseconds> locks = {2000ms, 4000ms, 8000ms, 16000ms,
                                                          32000ms, 60000ms, 60000ms};
    for (const auto lock : locks) {
        fail("192.0.2.1", "admin", 1);
        EXPECT_EQ(throttle_.wait("192.0.2.1", "admin"), lock);
        now_ += lock;
    }
    EXPECT_EQ(throttle_.failures(), Throttle::kFreeFailures + 1 + locks.size());

    // Quiet long enough, the count starts again.
    now_ += Throttle::kMemory + 1s;
    fail("192.0.2.1", "admin", Throttle::kFreeFailures);
    EXPECT_EQ(throttle_.wait("192.0.2.1", "admin"), 0ms);
}

TEST_F(ThrottleTest, AUsersLockSparesTheAddressesWhereItSignedIn) {
    throttle_.succeeded("192.0.2.10", "operator");  // the signed-in client
    // A guesser spread over many addresses, each under its own free failures.
    for (int i = 0; i < 8; ++i) fail("198.51.100." + std::to_string(i), "operator", 1);
    EXPECT_GT(throttle_.wait("203.0.113.5", "operator"), 0ms);  // a new address waits
    EXPECT_EQ(throttle_.wait("192.0.2.10", "operator"), 0ms);   // the signed-in one does not
    // Signing in clears the address's own failures, not the user's.
    fail("192.0.2.20", "operator", 3);
    throttle_.succeeded("192.0.2.20", "operator");
    EXPECT_EQ(throttle_.wait("192.0.2.20", "operator"), 0ms);
    EXPECT_GT(throttle_.wait("203.0.113.5", "operator"), 0ms);
}

TEST_F(ThrottleTest, EveryRefusalIsLoggedWithAddressUserAndReasonAtMostSoManyAMinute) {
    throttle_.failed("192.0.2.1", "admin", "wrong password");
    throttle_.refused("192.0.2.2", "viewer\n\x01", "nonce replayed");
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_NE(log_[0].find("192.0.2.1"), std::string::npos) << log_[0];
    EXPECT_NE(log_[0].find("admin"), std::string::npos) << log_[0];
    EXPECT_NE(log_[0].find("wrong password"), std::string::npos) << log_[0];
    // A name from the request cannot start a line of its own in the log.
    EXPECT_NE(log_[1].find("viewer??"), std::string::npos) << log_[1];
    EXPECT_NE(log_[1].find("nonce replayed"), std::string::npos) << log_[1];

    fail("192.0.2.3", "admin", 100);
    EXPECT_EQ(log_.size(), std::size_t{Throttle::kLogLinesAMinute});
    now_ += 1min;
    throttle_.failed("192.0.2.3", "admin", "wrong password");
    ASSERT_EQ(log_.size(), std::size_t{Throttle::kLogLinesAMinute} + 2);
    EXPECT_NE(log_[Throttle::kLogLinesAMinute].find(std::to_string(102 - Throttle::kLogLinesAMinute)),
              std::string::npos)
        << log_[Throttle::kLogLinesAMinute];
}

}  // namespace
}  // namespace vesk::tool::onvif::test
