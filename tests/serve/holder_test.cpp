// Who may move a dome, through the HTTP API: one holder per dome, a stop that holds against the
// holder's renewals, speeds that come with a move; and lines that are lost and come back while
// another line goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "serve_harness.h"

namespace vesk::test {
namespace {

// Longer than any test takes, so that a move ends only when the test ends it.
constexpr int kLongLeaseMs = 60000;

json move_body(const std::string& client, const std::string& direction,
               const json& extra = json::object()) {
    json body = {{"direction", direction}, {"lease_ms", kLongLeaseMs}, {"client", client}};
    body.update(extra);
    return body;
}

std::string error_of(const http_client::Result& result) {
    const json body = body_of(result);
    return body.contains("error") ? body["error"].get<std::string>() : result->body;
}

TEST(ServeHolder, AMovingDomeBelongsToItsHolderUntilTakenOver) {
    ServedDomes served;
    auto client = served.client();
    auto first = post(client, "/api/domes/1/move", move_body("desk", "left"));
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(body_of(first)["holder"], "desk@127.0.0.1");
    ASSERT_TRUE(served.dome_gets("dome 1 now moving left")) << served.received();

    // Another client is told who holds it, and nothing reaches the dome.
    auto other = post(client, "/api/domes/1/move", move_body("phone", "right"));
    ASSERT_EQ(other->status, 409);
    EXPECT_NE(error_of(other).find("held by desk@127.0.0.1"), std::string::npos) << error_of(other);
    EXPECT_NE(error_of(other).find("\"take\": true"), std::string::npos);
    auto lens = post(client, "/api/domes/1/lens",
                     {{"action", "zoom-in"}, {"client", "phone"}});
    EXPECT_EQ(lens->status, 409);
    // A client without a name is its address: another client too.
    EXPECT_EQ(post(client, "/api/domes/1/move", {{"direction", "right"}})->status, 409);
    EXPECT_EQ(count_of(served.received(), "moving right"), 0u);
    EXPECT_EQ(count_of(served.received(), "zoom-in"), 0u);
    // The holder renews; the other dome is free for anyone.
    EXPECT_EQ(post(client, "/api/domes/1/move", move_body("desk", "left"))->status, 200);
    EXPECT_EQ(post(client, "/api/domes/2/move", move_body("phone", "up"))->status, 200);

    // An operator takes it over: now the first holder is refused.
    auto taken = post(client, "/api/domes/1/move", move_body("phone", "right", {{"take", true}}));
    ASSERT_EQ(taken->status, 200) << taken->body;
    EXPECT_EQ(body_of(taken)["holder"], "phone@127.0.0.1");
    ASSERT_TRUE(served.dome_gets("dome 1 now moving right")) << served.received();
    auto renewal = post(client, "/api/domes/1/move", move_body("desk", "left"));
    EXPECT_EQ(renewal->status, 409);
    EXPECT_NE(error_of(renewal).find("held by phone@127.0.0.1"), std::string::npos);
    EXPECT_EQ(body_of(client.Get("/api/domes/1"))["direction"], "right");

    // Refused: a name that is not a plain name, a take that is not a flag.
    EXPECT_EQ(post(client, "/api/domes/1/move", move_body("desk\n", "left"))->status, 400);
    EXPECT_EQ(post(client, "/api/domes/1/move", move_body("desk", "left", {{"take", 1}}))->status,
              400);
}

TEST(ServeHolder, AStopFromAnyoneEndsTheLeaseAndHoldsAgainstItsRenewals) {
    ServedDomes served;
    auto client = served.client();
    ASSERT_EQ(post(client, "/api/domes/2/move", move_body("joystick", "down"))->status, 200);
    ASSERT_TRUE(served.dome_gets("dome 2 now moving down")) << served.received();

    const auto stopped = post(client, "/api/domes/2/stop", {{"client", "technician"}});
    ASSERT_EQ(stopped->status, 200) << stopped->body;
    EXPECT_TRUE(body_of(stopped)["holder"].is_null());
    ASSERT_TRUE(served.dome_gets("dome 2 now stopped")) << served.received();
    const std::size_t movesBefore = count_of(served.received(), "now moving");

    // The holder keeps renewing as if nothing happened: every renewal is refused and the dome
    // stays stopped.
    for (int i = 0; i < 3; ++i) {
        const auto renewal = post(client, "/api/domes/2/move", move_body("joystick", "down"));
        ASSERT_EQ(renewal->status, 409);
        EXPECT_NE(error_of(renewal).find("stopped by technician@127.0.0.1"), std::string::npos)
            << error_of(renewal);
    }
    EXPECT_EQ(body_of(client.Get("/api/domes/2"))["activity"], "stopped");
    // Another client, or the holder with another command, is a new move.
    ASSERT_EQ(post(client, "/api/domes/2/move", move_body("joystick", "up"))->status, 200);
    ASSERT_TRUE(served.dome_gets("dome 2 now moving up")) << served.received();
    EXPECT_EQ(count_of(served.received(), "now moving"), movesBefore + 1) << served.received();
    EXPECT_EQ(count_of(served.received(), "now moving down"), 1u);

    // A preset from someone else ends the lease the same way.
    ASSERT_EQ(post(client, "/api/domes/2/preset", {{"preset", 5}, {"client", "tech"}})->status, 200);
    const auto afterPreset = post(client, "/api/domes/2/move", move_body("joystick", "up"));
    EXPECT_EQ(afterPreset->status, 409);
    EXPECT_NE(error_of(afterPreset).find("replaced by preset from tech@127.0.0.1"), std::string::npos)
        << error_of(afterPreset);
}

TEST(ServeHolder, SpeedsComeWithTheMoveAndAreSentOnlyWhenTheyChange) {
    ServedDomes served;
    auto client = served.client();
    EventReader events(served);
    ASSERT_TRUE(events.seen(": events of this bridge"));

    struct Step {
        int first;
        int second;
        int appliedFirst;
        int appliedSecond;
    };
    // 41/59 is the step 40/60; 44/63 is the same step; 46/63 is 50/60.
    const std::vector<Step> steps = {{41, 59, 40, 60}, {44, 63, 40, 60}, {38, 57, 40, 60},
                                     {46, 63, 50, 60}, {46, 63, 50, 60}};
    for (const Step& step : steps) {
        const auto result = post(client, "/api/domes/1/move",
                                 move_body("stick", "right",
                                           {{"first", step.first}, {"second", step.second}}));
        ASSERT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(body_of(result)["speeds"]["first"], step.appliedFirst);
        EXPECT_EQ(body_of(result)["speeds"]["second"], step.appliedSecond);
        // The line keeps only a dome's newest keep-alive: a change that comes before the
        // previous one went out replaces it, so each is waited for at the dome.
        const std::string applied = "(" + std::to_string(step.appliedFirst) + "%, " +
                                    std::to_string(step.appliedSecond) + "%)";
        ASSERT_TRUE(served.dome_gets(applied)) << served.received();
    }
    ASSERT_TRUE(events.seen("speeds 50 %, 60 %"));
    ASSERT_EQ(post(client, "/api/domes/1/stop", {{"client", "stick"}})->status, 200);
    ASSERT_TRUE(events.seen("move stop"));
    events.finish();
    const std::string stream = events.text();
    // Two changes, two settings given to the library.
    EXPECT_EQ(count_of(stream, "\"text\":\"speeds "), 2u) << stream;
    // Only both or neither.
    EXPECT_EQ(post(client, "/api/domes/1/move", move_body("stick", "right", {{"first", 20}}))->status,
              400);
}

TEST(ServeLines, ALineThatIsAbsentOrLostComesBackWhileTheOtherGoesOn) {
    TempWorkdir folder;
    LinkedDome first(folder.path() / "line1");
    LinkedDome second(folder.path() / "line2");
    second.plug();
    std::ofstream(folder.path() / "serve.toml")
        << "listen = \"127.0.0.1:0\"\n[lease]\nmax_ms = " << kLongLeaseMs << "\n"
        << "[[line]]\ndevice = \"" << first.link.string() << "\"\ndomes = [1]\n"
        << "[[line]]\ndevice = \"" << second.link.string() << "\"\nnumber = 2\n"
        << "domes = [{ address = 4, name = \"Yard\" }]\n";
    // The first line's device is absent at start: the bridge serves the other one anyway.
    ChildProcess serve(kVesk, {"serve", "--config", (folder.path() / "serve.toml").string()});
    ASSERT_TRUE(serve.wait_for_text("no token")) << serve.out() << serve.err();
    std::smatch match;
    const std::string out = serve.out();
    ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(listening on http://127.0.0.1:(\d+)/)")));
    http_client::Client client("127.0.0.1", std::stoi(match[1]));
    EXPECT_NE(out.find("line 1: no such device"), std::string::npos) << out;
    json lines = body_of(client.Get("/api/lines"))["lines"];
    EXPECT_EQ(lines[0]["open"], false) << lines;
    EXPECT_EQ(lines[1]["open"], true) << lines << serve.out() << serve.err();
    const auto unreachable = post(client, "/api/domes/1/move", {{"direction", "up"}});
    EXPECT_EQ(unreachable->status, 503);
    EXPECT_NE(error_of(unreachable).find("line 1 (" + first.link.string() + ") is down"),
              std::string::npos)
        << error_of(unreachable);
    EXPECT_EQ(body_of(client.Get("/api/domes/4"))["name"], "Yard");
    ASSERT_EQ(post(client, "/api/domes/4/move", {{"direction", "left"}, {"lease_ms", kLongLeaseMs}})->status,
              200);
    ASSERT_TRUE(second.dome->process->wait_for_text("dome 4 now moving left"));

    // The device appears: the bridge opens it and stops its dome first.
    first.plug();
    ASSERT_TRUE(serve.wait_for_text("line 1: " + first.link.string() + " open")) << serve.out();
    ASSERT_TRUE(first.dome->process->wait_for_text("rx dome   1  02 01 01 00 00 04  move stop"));
    ASSERT_EQ(post(client, "/api/domes/1/preset", {{"preset", 3}})->status, 200);
    ASSERT_TRUE(first.dome->process->wait_for_text("go to preset 3"));

    // Lost while in use: reported, out of reach, and the other line is not disturbed.
    first.unplug();
    ASSERT_TRUE(serve.wait_for_text("line 1: lost")) << serve.out();
    lines = body_of(client.Get("/api/lines"))["lines"];
    EXPECT_EQ(lines[0]["open"], false);
    EXPECT_TRUE(lines[0]["error"].is_string()) << lines;
    EXPECT_EQ(post(client, "/api/domes/1/preset", {{"preset", 4}})->status, 503);
    const json lost = body_of(client.Get("/api/domes/1"));
    EXPECT_EQ(lost["reachable"], false) << lost;
    EXPECT_TRUE(lost["speeds"].is_null()) << lost;
    EXPECT_EQ(lost["activity"], "stopped") << lost;
    ASSERT_EQ(post(client, "/api/domes/4/move", {{"direction", "right"}, {"lease_ms", kLongLeaseMs}})->status,
              200);
    ASSERT_TRUE(second.dome->process->wait_for_text("dome 4 now moving right"));

    // It comes back on another terminal under the same name: open again, stop first.
    first.plug();
    // The stops go out before the line is open to commands: wait for the bridge to say so.
    const std::string opened = "line 1: " + first.link.string() + " open";
    ASSERT_TRUE(serve.wait_for_output(
        [&](const std::string& text) { return count_of(text, opened) == 2; }))
        << serve.out();
    ASSERT_TRUE(first.dome->process->wait_for_text("rx dome   1  02 01 01 00 00 04  move stop"))
        << serve.out() << first.dome->process->out() << first.dome->process->err();
    ASSERT_EQ(post(client, "/api/domes/1/preset", {{"preset", 6}})->status, 200);
    ASSERT_TRUE(first.dome->process->wait_for_text("go to preset 6"))
        << serve.out() << first.dome->process->out() << first.dome->process->err();
    // The state is the new session's: the dome's record went with the lost one.
    const json back = body_of(client.Get("/api/domes/1"));
    EXPECT_EQ(back["reachable"], true) << back;
    EXPECT_EQ(back["preset"], 6) << back;
    EXPECT_TRUE(back["speeds"].is_object()) << back;
    EXPECT_EQ(body_of(client.Get("/api/lines"))["lines"][0]["open"], true);
    EXPECT_EQ(count_of(second.dome->process->out(), "now stopped"), 0u)
        << second.dome->process->out();  // the healthy line's move went on throughout

    // Only a signal ends the bridge.
    serve.send_signal(SIGTERM);
    EXPECT_EQ(serve.wait_exit(), 128 + SIGTERM) << serve.err();
    EXPECT_TRUE(second.dome->process->wait_for_text("dome 4 now stopped"));
    EXPECT_EQ(count_of(serve.out(), "dome(s) still busy sent stop"), 1u) << serve.out();
    // The dome moving on the second line and the one whose preset the driver repeats.
    EXPECT_NE(serve.out().find(": 2 dome(s) still busy sent stop"), std::string::npos) << serve.out();
}

TEST(ServeLines, ACommandToAnIdleLineWhoseDeviceWentIsRefused) {
    TempWorkdir folder;
    LinkedDome line(folder.path() / "line1");
    line.plug();
    ChildProcess serve(kVesk, {"serve", "--device", line.link.string(), "--dome", "1", "--listen",
                               "127.0.0.1:0"});
    ASSERT_TRUE(serve.wait_for_text("no token")) << serve.out() << serve.err();
    ASSERT_TRUE(line.dome->process->wait_for_text("rx dome   1  02 01 01 00 00 04  move stop"));
    std::smatch match;
    const std::string out = serve.out();
    ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(listening on http://127.0.0.1:(\d+)/)")));
    http_client::Client client("127.0.0.1", std::stoi(match[1]));

    // The device leaves its place while nothing is moving: the bridge has written nothing
    // since, so nothing has failed yet, and the terminal it holds still takes writes.
    std::filesystem::remove(line.link);
    const auto stop = post(client, "/api/domes/1/stop");
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ(stop->status, 503) << stop->body;
    ASSERT_TRUE(serve.wait_for_text("line 1: lost")) << serve.out();
    EXPECT_EQ(body_of(client.Get("/api/domes/1"))["reachable"], false);
    serve.send_signal(SIGTERM);
    EXPECT_EQ(serve.wait_exit(), 128 + SIGTERM) << serve.err();
}

}  // namespace
}  // namespace vesk::test
