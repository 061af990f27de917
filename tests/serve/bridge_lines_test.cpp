// Two lines on one bridge, in-process, on a clock the test moves: what waits on one line (a
// driver call that does not come back, a lost line's driver objects slow to release) delays
// nothing on the other, and a lost line is opened again on the bridge's clock. The waits are
// the test's own holds, so nothing here depends on how fast the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "tool_harness.h"
#include "tools/serve/bridge.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Where a test's hold keeps a bridge thread: the thread says it got there and waits, within a
// generous bound, until the test lets it go.
class HoldPoint {
public:
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        // Longer than any wait of the test's, so that a test that fails still comes to an end.
        changed_.wait_for(lock, 3 * test::kWorkerBound, [this] { return letGo_; });
    }
    bool arrived() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::kWorkerBound, [this] { return arrived_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        letGo_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool letGo_ = false;
};

// What call returns, run on a thread of its own; nothing when it has not returned within a
// generous bound (it was held behind the other line).
template <class Call>
auto answered_within_bound(Call call) -> std::optional<decltype(call())> {
    auto answer = std::async(std::launch::async, std::move(call));
    if (answer.wait_for(test::kWorkerBound) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

test::LinkedDome plugged(std::filesystem::path at) {
    test::LinkedDome device(std::move(at));
    device.plug();
    return device;
}

class TwoLinesOnAClock : public ::testing::Test {
protected:
    TwoLinesOnAClock() {
        config_.library = VESK_LIBRARY;
        LineConfig first;
        first.device = firstDevice_.link.string();
        first.lineNumber = 1;
        first.domes = {DomeTarget{1, 1001}, DomeTarget{4, 1004}};
        LineConfig second;
        second.device = secondDevice_.link.string();
        second.lineNumber = 2;
        second.domes = {DomeTarget{2, 1002}};
        config_.lines = {first, second};
        bridge_ = std::make_unique<Bridge>(config_, events_, clock_);
        EXPECT_TRUE(clock_.await_waiters(2));  // the lease watcher and the line keeper
        for (const char* key : {"1", "4", "2"}) EXPECT_TRUE(frame_sent(key, "move stop")) << key;
    }

    Bridge::Dome& dome(const std::string& key) {
        std::string why;
        Bridge::Dome* found = bridge_->find(key, why);
        EXPECT_NE(found, nullptr) << why;
        return *found;
    }

    CommandResult move(const std::string& key, const std::string& client, uint32_t code) {
        MoveRequest request;
        request.code = code;
        request.lease = 4000ms;
        request.client = client;
        return bridge_->move(dome(key), request).result;
    }

    CommandResult stop(const std::string& key, const std::string& client) {
        return bridge_->stop(dome(key), client).result;
    }

    LineView line(std::size_t index) { return bridge_->line_views().at(index); }

    // Waits, within a generous bound, for a frame for the dome whose meaning starts with what.
    // The lines write side by side: another dome's frames stay for their own wait.
    bool frame_sent(const std::string& key, const std::string& what) {
        const auto bound = std::chrono::steady_clock::now() + test::kWorkerBound;
        for (;;) {
            const auto found = std::find_if(pending_.begin(), pending_.end(), [&](const json& frame) {
                return frame["dome"] == key && frame["meaning"].get<std::string>().starts_with(what);
            });
            if (found != pending_.end()) {
                // This dome's frames up to the one found are looked at; the others' are not.
                const auto seen = std::remove_if(pending_.begin(), std::next(found),
                                                 [&](const json& frame) { return frame["dome"] == key; });
                pending_.erase(seen, std::next(found));
                return true;
            }
            if (std::chrono::steady_clock::now() >= bound) return false;
            uint64_t missed = 0;
            for (const auto& event : events_.wait_after(cursor_, 100ms, missed)) {
                if (event->type == "frame") pending_.push_back(json::parse(event->data));
            }
        }
    }

    test::TempFolder folder_;
    test::LinkedDome firstDevice_{plugged(folder_ / "line1")};
    test::LinkedDome secondDevice_{plugged(folder_ / "line2")};
    ServeConfig config_;
    EventHub events_;
    ManualClock clock_;
    // Where a test holds a bridge thread. It outlives the bridge: a thread let go at the end of
    // a test may still be waking in it while the test returns.
    HoldPoint held_;
    std::unique_ptr<Bridge> bridge_;
    uint64_t cursor_ = 0;
    std::deque<json> pending_;
};

TEST_F(TwoLinesOnAClock, ASendThatWaitsOnOneLineDelaysNoStopOnTheOtherNorAnyOtherDome) {
    bridge_->hold_sends_with([this](const std::string& key, uint32_t /*mode*/) {
        if (key == "1") held_.arrive_and_wait();
    });
    // The move's frame is held on its way out, with the driver's lock of the dome taken: the
    // stop that follows on that dome waits for it.
    std::future<CommandResult> moving =
        std::async(std::launch::async, [this] { return move("1", "stick", kRight); });
    ASSERT_TRUE(held_.arrived());
    std::future<CommandResult> stuck =
        std::async(std::launch::async, [this] { return stop("1", "stick"); });

    EXPECT_EQ(answered_within_bound([this] { return move("2", "desk", kUp); }), CommandResult::Done);
    EXPECT_TRUE(frame_sent("2", "move up"));
    EXPECT_EQ(answered_within_bound([this] { return stop("2", "phone"); }), CommandResult::Done);
    EXPECT_TRUE(frame_sent("2", "move stop"));
    // The waiting dome's neighbour on its own line, and the views of every line.
    EXPECT_EQ(answered_within_bound([this] { return move("4", "phone", kLeft); }),
              CommandResult::Done);
    EXPECT_TRUE(frame_sent("4", "move left"));
    EXPECT_EQ(answered_within_bound([this] { return line(1).open; }), true);
    EXPECT_EQ(answered_within_bound([this] { return bridge_->views().size(); }), 3u);

    held_.let_go();
    ASSERT_EQ(moving.wait_for(test::kWorkerBound), std::future_status::ready);
    EXPECT_EQ(moving.get(), CommandResult::Done);
    ASSERT_EQ(stuck.wait_for(test::kWorkerBound), std::future_status::ready);
    EXPECT_EQ(stuck.get(), CommandResult::Done);
    // The two frames were held side by side: whichever the line took first, the stop goes.
    EXPECT_TRUE(frame_sent("1", "move stop"));
}

TEST_F(TwoLinesOnAClock, ALostLineSlowToReleaseItsDriversDelaysNoStopOnTheOther) {
    bridge_->hold_releases_with([this](const std::string& key) {
        if (key == "1") held_.arrive_and_wait();
    });
    ASSERT_EQ(move("2", "desk", kDownLeft), CommandResult::Done);
    ASSERT_TRUE(frame_sent("2", "move down-left"));
    firstDevice_.unplug();
    // The line notices that its device went; the keeper tears it down.
    ASSERT_TRUE(held_.arrived());

    EXPECT_EQ(answered_within_bound([this] { return stop("2", "phone"); }), CommandResult::Done);
    EXPECT_TRUE(frame_sent("2", "move stop"));
    // The lost line's own domes answer at once too: their line is down.
    EXPECT_EQ(answered_within_bound([this] { return stop("4", "phone"); }), CommandResult::LineDown);
    EXPECT_EQ(answered_within_bound([this] { return move("1", "stick", kDown); }),
              CommandResult::LineDown);
    EXPECT_EQ(answered_within_bound([this] { return line(0).open; }), false);
    EXPECT_EQ(answered_within_bound([this] { return line(1).open; }), true);
    held_.let_go();
}

TEST_F(TwoLinesOnAClock, ALostLineIsTriedAgainAtOnceThenEachSecondOfTheBridgesClock) {
    firstDevice_.unplug();
    EXPECT_EQ(move("4", "stick", kUpRight), CommandResult::LineDown);
    // Torn down, then tried at once: the device is still gone, so the next try is a second on.
    ASSERT_TRUE(test::eventually([this] {
        const LineView first = line(0);
        return !first.down.empty() && !first.down.starts_with("lost");
    })) << line(0).down;
    EXPECT_FALSE(line(0).open);

    firstDevice_.plug();
    ASSERT_TRUE(clock_.advance(999ms));
    EXPECT_FALSE(line(0).open);
    ASSERT_TRUE(clock_.advance(1ms));
    EXPECT_TRUE(line(0).open);
    // Opened again, the line stops its domes first and takes commands.
    EXPECT_TRUE(frame_sent("1", "move stop"));
    EXPECT_TRUE(frame_sent("4", "move stop"));
    EXPECT_EQ(move("4", "stick", kUpRight), CommandResult::Done);
    EXPECT_TRUE(frame_sent("4", "move up-right"));
    EXPECT_TRUE(line(1).open);
}

}  // namespace
}  // namespace vesk::tool::serve
