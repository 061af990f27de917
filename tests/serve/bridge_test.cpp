// The bridge in-process on a clock the test moves: leases run out, are renewed and are ended
// exactly when the clock says, whatever the machine's load. When advance returns the bridge has
// decided (its state says so); the frames it sent reach the simulated dome's line later, and
// are waited for on the bridge's event stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "tool_harness.h"
#include "tools/serve/bridge.h"
#include "tools/serve/view_json.h"
#include "tools/wire/command_script.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class BridgeOnAClock : public ::testing::Test {
protected:
    BridgeOnAClock() {
        config_.library = VESK_LIBRARY;
        LineConfig line;
        line.device = dome_.path;
        line.domes = {DomeTarget{1, 1001}, DomeTarget{2, 1002}};
        config_.lines = {line};
        bridge_ = std::make_unique<Bridge>(config_, events_, clock_);
        EXPECT_TRUE(clock_.await_waiters(1));  // the lease watcher
        // Opening the line, the bridge stopped both domes, in order.
        EXPECT_TRUE(frame_sent("1", "move stop"));
        EXPECT_TRUE(frame_sent("2", "move stop"));
    }

    Bridge::Dome& dome(const std::string& key) {
        std::string why;
        Bridge::Dome* found = bridge_->find(key, why);
        EXPECT_NE(found, nullptr) << why;
        return *found;
    }

    Outcome move(const std::string& key, const std::string& client, uint32_t code,
                 std::chrono::milliseconds lease, bool take = false) {
        MoveRequest request;
        request.code = code;
        request.lease = lease;
        request.client = client;
        request.take = take;
        return bridge_->move(dome(key), request);
    }

    // Waits, within a generous bound, for a frame for the dome whose meaning starts with what;
    // true when it left for the line.
    bool frame_sent(const std::string& key, const std::string& what) {
        const auto bound = std::chrono::steady_clock::now() + test::kWorkerBound;
        for (;;) {
            while (!pending_.empty()) {
                const json frame = std::move(pending_.front());
                pending_.pop_front();
                const std::string meaning = frame["meaning"];
                if (frame["dome"] == key && meaning.starts_with(what)) return true;
            }
            if (std::chrono::steady_clock::now() >= bound) return false;
            uint64_t missed = 0;
            for (const auto& event : events_.wait_after(cursor_, 100ms, missed)) {
                if (event->type == "frame") pending_.push_back(json::parse(event->data));
            }
        }
    }

    std::string activity(const std::string& key) {
        return shown(key)["activity"];
    }

    // The dome as the HTTP API shows it.
    json shown(const std::string& key) { return dome_json(bridge_->view(dome(key))); }

    test::SimulatedDome dome_;
    ServeConfig config_;
    EventHub events_;
    ManualClock clock_;
    std::unique_ptr<Bridge> bridge_;
    uint64_t cursor_ = 0;
    std::deque<json> pending_;  // frames read from the stream and not yet looked at
};

TEST_F(BridgeOnAClock, AMoveStopsWhenItsLeaseRunsOutAndNotBefore) {
    ASSERT_EQ(move("1", "desk", kLeft, 1000ms).result, CommandResult::Done);
    EXPECT_EQ(shown("1")["lease_ms_left"], 1000);
    EXPECT_TRUE(frame_sent("1", "move left"));
    ASSERT_TRUE(clock_.advance(999ms));
    EXPECT_EQ(activity("1"), "moving");
    EXPECT_EQ(shown("1")["lease_ms_left"], 1);
    EXPECT_EQ(activity("2"), "stopped");
    ASSERT_TRUE(clock_.advance(1ms));
    EXPECT_EQ(activity("1"), "stopped");
    EXPECT_TRUE(shown("1")["holder"].is_null());
    EXPECT_TRUE(frame_sent("1", "move stop"));
}

TEST_F(BridgeOnAClock, ARenewalThatLandsWhileTheWatcherWaitsMovesTheEnd) {
    ASSERT_EQ(move("2", "desk", kUp, 1000ms).result, CommandResult::Done);
    ASSERT_TRUE(clock_.advance(600ms));  // the watcher waits for the end at 1000 ms
    ASSERT_EQ(move("2", "desk", kUp, 1000ms).result, CommandResult::Done);
    ASSERT_TRUE(clock_.advance(500ms));  // past the first end
    EXPECT_EQ(activity("2"), "moving");
    EXPECT_EQ(shown("2")["lease_ms_left"], 500);
    ASSERT_TRUE(clock_.advance(499ms));
    EXPECT_EQ(activity("2"), "moving");
    ASSERT_TRUE(clock_.advance(1ms));  // 1000 ms after the renewal
    EXPECT_EQ(activity("2"), "stopped");
    EXPECT_TRUE(frame_sent("2", "move stop"));
}

TEST_F(BridgeOnAClock, ARenewalThatLandsAfterTheWatcherDecidedKeepsTheDomeMoving) {
    std::promise<void> decided;
    std::future<void> decidedFuture = decided.get_future();
    std::promise<void> renewed;
    bool heldOnce = false;  // touched by the watcher only
    bridge_->hold_expiry_with(
        [&, renewedFuture = renewed.get_future().share()](const std::string& key) {
            if (key != "1" || heldOnce) return;
            heldOnce = true;
            decided.set_value();
            renewedFuture.wait();
        });
    ASSERT_EQ(move("1", "desk", kLeft, 1000ms).result, CommandResult::Done);
    EXPECT_TRUE(frame_sent("1", "move left"));
    // The lease runs out; the watcher decides so and is held before it takes the dome.
    auto stepped = std::async(std::launch::async, [&] { return clock_.advance(1000ms); });
    ASSERT_EQ(decidedFuture.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(move("1", "desk", kLeft, 1500ms).result, CommandResult::Done);
    renewed.set_value();
    ASSERT_TRUE(stepped.get());
    EXPECT_EQ(activity("1"), "moving");
    EXPECT_EQ(shown("1")["lease_ms_left"], 1500);
    ASSERT_TRUE(clock_.advance(1499ms));
    EXPECT_EQ(activity("1"), "moving");
    ASSERT_TRUE(clock_.advance(1ms));
    EXPECT_EQ(activity("1"), "stopped");
    EXPECT_TRUE(frame_sent("1", "move stop"));
    bridge_->hold_expiry_with(nullptr);
}

TEST_F(BridgeOnAClock, AnotherClientWaitsForTheLeaseOrTakesOver) {
    ASSERT_EQ(move("1", "desk", kLeft, 1000ms).result, CommandResult::Done);
    ASSERT_TRUE(clock_.advance(999ms));
    const Outcome refused = move("1", "phone", kRight, 1000ms);
    EXPECT_EQ(refused.result, CommandResult::HeldByAnother);
    EXPECT_NE(refused.message.find("held by desk for another 1 ms"), std::string::npos) << refused.message;
    ASSERT_TRUE(clock_.advance(1ms));  // the lease runs out: the dome is free
    EXPECT_EQ(move("1", "phone", kRight, 1000ms).result, CommandResult::Done);
    EXPECT_EQ(shown("1")["holder"], "phone");
    EXPECT_EQ(move("1", "desk", kLeft, 1000ms, true).result, CommandResult::Done);
    EXPECT_EQ(shown("1")["holder"], "desk");
    EXPECT_EQ(shown("1")["direction"], "left");
}

TEST_F(BridgeOnAClock, AStopHoldsAgainstRenewalsUntilTheLeaseWouldHaveRunOut) {
    ASSERT_EQ(move("1", "stick", kDown, 1000ms).result, CommandResult::Done);
    ASSERT_TRUE(clock_.advance(200ms));
    ASSERT_EQ(bridge_->stop(dome("1"), "technician").result, CommandResult::Done);
    EXPECT_TRUE(frame_sent("1", "move stop"));
    ASSERT_TRUE(clock_.advance(599ms));
    const Outcome renewal = move("1", "stick", kDown, 1000ms);
    EXPECT_EQ(renewal.result, CommandResult::EndedByAnother);
    EXPECT_NE(renewal.message.find("stopped by technician"), std::string::npos) << renewal.message;
    EXPECT_EQ(activity("1"), "stopped");
    ASSERT_TRUE(clock_.advance(200ms));  // 999 ms into the old lease: still refused
    EXPECT_EQ(move("1", "stick", kDown, 1000ms).result, CommandResult::EndedByAnother);
    ASSERT_TRUE(clock_.advance(1ms));  // the old lease would have run out: a new move
    EXPECT_EQ(move("1", "stick", kDown, 1000ms).result, CommandResult::Done);
    EXPECT_EQ(activity("1"), "moving");
    EXPECT_TRUE(frame_sent("1", "move down"));
}

// Press, release, press again: what the page and ONVIF clients do. The holder's own stop or
// replacement leaves nothing that refuses its next press.
TEST_F(BridgeOnAClock, TheHoldersOwnStopOrCommandLeavesItsNextPressFree) {
    ASSERT_EQ(move("1", "stick", kDown, 1000ms).result, CommandResult::Done);
    ASSERT_TRUE(clock_.advance(200ms));
    ASSERT_EQ(bridge_->stop(dome("1"), "stick").result, CommandResult::Done);
    EXPECT_EQ(activity("1"), "stopped");
    EXPECT_TRUE(frame_sent("1", "move stop"));
    ASSERT_TRUE(clock_.advance(100ms));
    const Outcome pressAgain = move("1", "stick", kDown, 1000ms);
    ASSERT_EQ(pressAgain.result, CommandResult::Done) << pressAgain.message;
    EXPECT_EQ(activity("1"), "moving");
    EXPECT_EQ(shown("1")["holder"], "stick");
    EXPECT_TRUE(frame_sent("1", "move down"));

    ASSERT_TRUE(clock_.advance(300ms));
    ASSERT_EQ(bridge_->command(dome("1"), kGotoPreset, {4}, "stick").result, CommandResult::Done);
    ASSERT_TRUE(clock_.advance(100ms));
    const Outcome afterPreset = move("1", "stick", kDown, 1000ms);
    ASSERT_EQ(afterPreset.result, CommandResult::Done) << afterPreset.message;
    EXPECT_EQ(activity("1"), "moving");

    // Another client's stop of that press still holds against its renewals.
    ASSERT_EQ(bridge_->stop(dome("1"), "technician").result, CommandResult::Done);
    const Outcome renewal = move("1", "stick", kDown, 1000ms);
    EXPECT_EQ(renewal.result, CommandResult::EndedByAnother);
    EXPECT_NE(renewal.message.find("stopped by technician"), std::string::npos) << renewal.message;
}

TEST_F(BridgeOnAClock, ASpeedChangeOrATourStopLeavesTheMoveUnderItsLease) {
    struct Case {
        const char* what;
        uint32_t code;
        std::vector<uint8_t> param;
    };
    const Case cases[] = {
        {"speed change", kSetSpeed, {40, 60}},
        {"tour stop", kStopTour, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(move("1", "desk", kLeft, 1000ms).ok());
        ASSERT_TRUE(clock_.advance(300ms));
        ASSERT_TRUE(bridge_->command(dome("1"), c.code, c.param, "phone").ok());
        const json now = shown("1");
        EXPECT_EQ(now["activity"], "moving");
        EXPECT_EQ(now["holder"], "desk");
        EXPECT_EQ(now["lease_ms_left"], 700);
        // The holder renews it as before; the lease still ends it.
        EXPECT_TRUE(move("1", "desk", kLeft, 1000ms).ok());
        ASSERT_TRUE(clock_.advance(999ms));
        EXPECT_EQ(activity("1"), "moving");
        ASSERT_TRUE(clock_.advance(1ms));
        EXPECT_EQ(activity("1"), "stopped");
        EXPECT_TRUE(frame_sent("1", "move stop"));
    }
}

// After another client's stop the holder's fresh press moves the dome, and so does its press
// back the way it went before the stop: a new press is not a renewal of the stopped lease.
TEST_F(BridgeOnAClock, AfterAnotherClientsStopTheHolderMayPressAgainAndTurnBack) {
    ASSERT_TRUE(move("1", "stick", kDown, 1000ms).ok());
    ASSERT_TRUE(clock_.advance(200ms));
    ASSERT_TRUE(bridge_->stop(dome("1"), "technician").ok());
    ASSERT_TRUE(clock_.advance(100ms));
    const Outcome up = move("1", "stick", kUp, 1000ms);
    ASSERT_TRUE(up.ok()) << up.message;
    EXPECT_EQ(shown("1")["direction"], "up");
    ASSERT_TRUE(clock_.advance(100ms));  // 400 ms into the stopped lease of "down"
    const Outcome back = move("1", "stick", kDown, 1000ms);
    ASSERT_TRUE(back.ok()) << back.message;
    EXPECT_EQ(shown("1")["direction"], "down");
    EXPECT_EQ(shown("1")["holder"], "stick");
    EXPECT_TRUE(frame_sent("1", "move down"));
}

// A move on a touring dome ends the tour first: the driver's tour worker would otherwise send
// the next preset over the move.
TEST_F(BridgeOnAClock, AMoveEndsARunningTour) {
    ASSERT_TRUE(bridge_->command(dome("2"), kStartTour, parse_tour("23:40:60:30,24:60:40:30"), "desk").ok());
    ASSERT_EQ(shown("2")["touring"], true);
    ASSERT_TRUE(move("2", "stick", kUpRight, 1000ms).ok());
    const json now = shown("2");
    EXPECT_EQ(now["touring"], false);
    EXPECT_EQ(now["activity"], "moving");
    EXPECT_EQ(now["direction"], "up-right");
    EXPECT_TRUE(frame_sent("2", "move up-right"));
}

TEST_F(BridgeOnAClock, TheKeepAliveFigureFollowsTheRepeats) {
    EXPECT_TRUE(shown("2")["keep_alive_ms"].is_null());
    ASSERT_EQ(move("2", "desk", kRight, 5000ms).result, CommandResult::Done);
    // The library repeats on its own timer: wait for two repeats, within a generous bound.
    json figure;
    for (int i = 0; i < 200 && figure.is_null(); ++i) {
        std::this_thread::sleep_for(50ms);
        figure = shown("2")["keep_alive_ms"];
    }
    ASSERT_TRUE(figure.is_number()) << shown("2");
    EXPECT_GE(figure.get<double>(), 150.0);
    ASSERT_EQ(bridge_->stop(dome("2"), "desk").result, CommandResult::Done);
    ASSERT_TRUE(frame_sent("2", "move stop"));
    EXPECT_TRUE(shown("2")["keep_alive_ms"].is_null()) << shown("2");
}

// The line keeper decides by the bridge's clock too: an absent line is tried again each second
// of it, and no sooner, whatever the machine's load.
TEST(BridgeLines, AnAbsentLineIsTriedAgainEachSecondOfTheBridgesClock) {
    test::SimulatedDome dome;
    const std::filesystem::path link =
        std::filesystem::path(::testing::TempDir()) / ("vesk-absent-line-" + std::to_string(::getpid()));
    std::filesystem::remove(link);
    ServeConfig config;
    config.library = VESK_LIBRARY;
    LineConfig line;
    line.device = link.string();
    line.domes = {DomeTarget{1, 1001}};
    config.lines = {line};
    EventHub events;
    ManualClock clock;
    Bridge bridge(config, events, clock);
    ASSERT_TRUE(clock.await_waiters(2));  // the lease watcher and the line keeper
    const auto open = [&bridge] { return lines_json(bridge.line_views())[0]["open"].get<bool>(); };
    EXPECT_FALSE(open());

    std::filesystem::create_symlink(dome.path, link);
    ASSERT_TRUE(clock.advance(999ms));
    EXPECT_FALSE(open());
    ASSERT_TRUE(clock.advance(1ms));
    EXPECT_TRUE(open());
    std::filesystem::remove(link);
}

}  // namespace
}  // namespace vesk::tool::serve
