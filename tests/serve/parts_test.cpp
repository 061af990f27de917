// The bridge's parts that need no socket and no line: the config, the request bodies, the
// token and the event ring.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_workdir.h"
#include "tools/serve/access_guard.h"
#include "tools/serve/client_gate.h"
#include "tools/serve/event_hub.h"
#include "tools/serve/request_body.h"
#include "tools/clock/clock.h"
#include "tools/serve/serve_config.h"
#include "tools/serve/speed_steps.h"

namespace vesk::tool::serve {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each listen text is "host:port". An empty host becomes loopback, "localhost" becomes its IPv4
// form, an IPv6 host sits in brackets and loses them, and port 0 is accepted.
TEST(ServeConfig, ListenAddresses) {
    struct Case {
        std::string text;
        std::string host;
        uint16_t port;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1:8080", "127.0.0.1", 8080},
                                           {"0.0.0.0:0", "0.0.0.0", 0},
                                           {":9001", "127.0.0.1", 9001},
                                           {"[::1]:8081", "::1", 8081},
                                           {"localhost:8082", "127.0.0.1", 8082},
                                           {"192.168.1.20:65535", "192.168.1.20", 65535}}) {
        ServeConfig config;
        parse_listen(c.text, config);
        EXPECT_EQ(config.host, c.host) << c.text;
        EXPECT_EQ(config.port, c.port) << c.text;
    }
    // Refused, in order: no colon, an empty port, a port past 65535, a negative port, a host name
    // other than localhost, and a port with trailing characters.
    for (const char* bad : {"8080", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                            "example.com:80", "127.0.0.1:80x"}) {
        ServeConfig config;
        EXPECT_THROW(parse_listen(bad, config), ConfigError) << bad;
    }
}

// Any address in 127/8 counts, not only 127.0.0.1. The unspecified addresses do not count, and
// "localhost" must match whole, so a longer name that starts with it is refused.
TEST(ServeConfig, LoopbackAddresses) {
    EXPECT_TRUE(is_loopback("127.0.0.1"));
    EXPECT_TRUE(is_loopback("127.3.2.1"));
    EXPECT_TRUE(is_loopback("::1"));
    EXPECT_TRUE(is_loopback("localhost"));
    EXPECT_FALSE(is_loopback("0.0.0.0"));
    EXPECT_FALSE(is_loopback("::"));
    EXPECT_FALSE(is_loopback("192.168.0.1"));
    EXPECT_FALSE(is_loopback("localhost.example"));
}

// Shows how file keys map to fields. connections_per_client fills limits.connections, while
// connections fills limits.totalConnections. A dome given as an integer has only an address, and a
// string "2:2002" gives address 2 and device id 2002. Parity "Even" is stored as 'E'.
TEST(ServeConfig, ReadsEverySettingFromAFile) {
    test::TempWorkdir folder;
    std::ofstream(folder.path() / "serve.toml") << R"(
listen = "0.0.0.0:8090"
token_file = "/etc/vesk/token"
library = "/opt/vesk/lib/libvesk.so.1"
[lease]
default_ms = 800
min_ms = 300
max_ms = 4000
[limits]
connections_per_client = 6
requests_per_second = 12.5
burst = 30
connections = 40
[[line]]
device = "/dev/ttyUSB0"
domes = [1, "2:2002"]
[[line]]
device = "/dev/ttyUSB1"
number = 9
domes = ["4"]
baud = 9600
parity = "Even"
data_bits = 7
stop_bits = 2
)";
    ServeConfig config;
    load_config_file((folder.path() / "serve.toml").string(), config);
    // Checked as well as loaded, so that a file of every setting passes both steps.
    check_config(config);
    EXPECT_EQ(config.host, "0.0.0.0");
    EXPECT_EQ(config.port, 8090);
    EXPECT_EQ(config.tokenFile, "/etc/vesk/token");
    EXPECT_EQ(config.library, "/opt/vesk/lib/libvesk.so.1");
    EXPECT_EQ(config.lease.defaultLease, 800ms);
    EXPECT_EQ(config.lease.shortest, 300ms);
    EXPECT_EQ(config.lease.longest, 4000ms);
    EXPECT_EQ(config.limits.connections, 6u);
    EXPECT_DOUBLE_EQ(config.limits.requestsPerSecond, 12.5);
    EXPECT_DOUBLE_EQ(config.limits.burst, 30);
    EXPECT_EQ(config.limits.totalConnections, 40u);
    ASSERT_EQ(config.lines.size(), 2u);
    // The first line gives no number and gets 1; the second keeps its own 9.
    EXPECT_EQ(config.lines[0].lineNumber, 1u);
    EXPECT_EQ(config.lines[1].lineNumber, 9u);
    ASSERT_EQ(config.lines[0].domes.size(), 2u);
    EXPECT_EQ(config.lines[0].domes[1].address, 2);
    EXPECT_EQ(config.lines[0].domes[1].deviceId, 2002u);
    EXPECT_EQ(config.lines[1].domes[0].address, 4);
    EXPECT_FALSE(config.lines[0].overrides.baudRate.has_value());  // the library's default
    EXPECT_EQ(config.lines[1].overrides.baudRate, 9600);
    EXPECT_EQ(config.lines[1].overrides.parity, 'E');
    EXPECT_EQ(config.lines[1].overrides.dataBits, 7);
    EXPECT_EQ(config.lines[1].overrides.stopBits, 2);
}

// A dome may be an inline table with address, id, name and presets keyed by preset number. Only
// such a table adds an entry to the line's names, so the bare dome 1 has none.
TEST(ServeConfig, NamesDomesAndTheirPresets) {
    test::TempWorkdir folder;
    std::ofstream(folder.path() / "serve.toml") << R"(
[[line]]
device = "/dev/ttyUSB0"
domes = [1, { address = 7, id = 7007, name = "Gate", presets = { 1 = "Road", 12 = "Door" } }]
)";
    ServeConfig config;
    load_config_file((folder.path() / "serve.toml").string(), config);
    check_config(config);
    const LineConfig& line = config.lines.at(0);
    ASSERT_EQ(line.domes.size(), 2u);
    EXPECT_EQ(line.domes[1].address, 7);
    EXPECT_EQ(line.domes[1].deviceId, 7007u);
    EXPECT_FALSE(line.names.contains(1));
    EXPECT_EQ(line.names.at(7).name, "Gate");
    EXPECT_EQ(line.names.at(7).presets.at(1), "Road");
    EXPECT_EQ(line.names.at(7).presets.at(12), "Door");
}

// Values that a range check alone lets through, and files that are not config files: each
// refused with where it is.
TEST(ServeConfig, RefusesNumbersThatAreNotNumbersOrNotWhole) {
    test::TempWorkdir folder;
    // A minimal valid line, so that the bad key after it is the only fault in the file.
    const std::string lineTable = "[[line]]\ndevice = \"/dev/ttyUSB0\"\ndomes = [1]\n";
    struct Case {
        std::string toml;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"[limits]\nconnections = nan\n", "limits.connections (line 2): expected a whole number"},
             {"[limits]\nrequests_per_second = nan\n", "limits.requests_per_second (line 2)"},
             {"[limits]\nburst = inf\n", "limits.burst (line 2)"},
             {"[limits]\nconnections_per_client = 999.9\n",
              "limits.connections_per_client (line 2): expected a whole number"},
             {"\n[lease]\nmin_ms = nan\n", "lease.min_ms (line 3)"},
             {"[lease]\nmax_ms = -inf\n", "lease.max_ms (line 2)"},
             {"[lease]\ndefault_ms = 800.5\n", "lease.default_ms (line 2)"},
             {lineTable + "baud = 4800.5\n", "line.baud (line 4): expected a whole number"},
             {lineTable + "number = 2.5\n", "line.number (line 4)"},
             {"[[line]]\ndevice = \"/dev/a\"\ndomes = [{ address = 1.5 }]\n", "dome.address (line 3)"},
             {"[[line]]\ndevice = \"/dev/a\"\ndomes = [{ id = 4 }]\n", "address is missing"},
             {"[[line]]\ndevice = \"/dev/a\"\ndomes = [{ address = 1, colour = 2 }]\n",
              "unknown dome setting 'colour'"},
             {"[[line]]\ndevice = \"/dev/a\"\ndomes = [{ address = 1, presets = { 300 = \"x\" } }]\n",
              "bad preset '300'"},
         }) {
        // trunc rewrites the same file for each case, so nothing from an earlier case is left in
        // it.
        std::ofstream(folder.path() / "serve.toml", std::ios::trunc) << c.toml;
        ServeConfig config;
        try {
            load_config_file((folder.path() / "serve.toml").string(), config);
            ADD_FAILURE() << "accepted: " << c.toml;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    ServeConfig config;
    try {
        // The folder itself is given as the path: a directory gets its own message, not a parse
        // error.
        load_config_file(folder.path().string(), config);
        ADD_FAILURE() << "a directory was read as a config file";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("a directory, not a config file"), std::string::npos)
            << e.what();
    }
}

TEST(ServeConfig, TheExampleConfigRuns) {
    ServeConfig config;
    // Reads the example shipped in the source tree, so a change to the config format that breaks
    // the example fails here.
    load_config_file(VESK_SOURCE_DIR "/examples/serve/serve.toml", config);
    EXPECT_NO_THROW(check_config(config));
    EXPECT_EQ(config.lines.size(), 2u);
    EXPECT_FALSE(config.tokenFile.empty());  // it listens beyond loopback
}

TEST(ServeConfig, RefusesWhatCannotRun) {
    // Builds a line whose domes each use their address as their device id too.
    auto line = [](std::string device, const std::vector<uint16_t>& addresses, uint32_t number) {
        LineConfig l;
        l.device = std::move(device);
        l.lineNumber = number;
        for (uint16_t a : addresses) l.domes.push_back(DomeTarget{a, a});
        return l;
    };
    struct Case {
        std::vector<LineConfig> lines;
        std::string message;
    };
    // check_config refuses, in turn: no line at all, a line with no dome, one address twice in a
    // line, one device on two lines, and one line number on two lines.
    for (const Case& c : std::vector<Case>{
             {{}, "no line"},
             {{line("/dev/a", {}, 1)}, "has no dome"},
             {{line("/dev/a", {3, 3}, 1)}, "dome 3 is given twice"},
             {{line("/dev/a", {1}, 1), line("/dev/a", {2}, 2)}, "device /dev/a is given twice"},
             {{line("/dev/a", {1}, 4), line("/dev/b", {2}, 4)}, "line number 4 is given twice"}}) {
        ServeConfig config;
        config.lines = c.lines;
        try {
            check_config(config);
            ADD_FAILURE() << c.message;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(RequestBody, ReadsNumbersStrictly) {
    // Only "a" to "c" hold true integers. "d" is a float even though it is whole, "e" is a boolean
    // and "f" is a string.
    const json body = json::parse(R"({"a": 0, "b": 255, "c": -3, "d": 1.0, "e": true, "f": "1"})");
    // Arguments are body, key, least, most and whether the key is required; both bounds are
    // inclusive, as 0 and 255 pass.
    EXPECT_EQ(whole_number(body, "a", 0, 255, true), 0);
    EXPECT_EQ(whole_number(body, "b", 0, 255, true), 255);
    EXPECT_EQ(whole_number(body, "c", -5, 5, true), -3);
    // An optional key that is absent gives nullopt rather than a throw.
    EXPECT_EQ(whole_number(body, "absent", 0, 5, false), std::nullopt);
    EXPECT_THROW(whole_number(body, "absent", 0, 5, true), BadRequest);
    EXPECT_THROW(whole_number(body, "b", 0, 254, true), BadRequest);
    EXPECT_THROW(whole_number(body, "b", 256, 300, true), BadRequest);  // below the least
    EXPECT_THROW(whole_number(body, "c", 0, 5, true), BadRequest);
    for (const char* notWhole : {"d", "e", "f"}) {
        EXPECT_THROW(whole_number(body, notWhole, 0, 5, true), BadRequest) << notWhole;
    }
    // 2^64-1 fits no signed type and is refused, not wrapped into range.
    const json huge = json::parse(R"({"n": 18446744073709551615})");
    EXPECT_THROW(whole_number(huge, "n", 0, 255, true), BadRequest);
}

TEST(RequestBody, ParsesOnlyObjectsWithKnownFields) {
    // An empty or whitespace-only body counts as an empty object.
    EXPECT_EQ(parse_body("", {"x"}), json::object());
    EXPECT_EQ(parse_body(" \n", {}), json::object());
    EXPECT_EQ(parse_body(R"({"x": 1})", {"x"})["x"], 1);
    EXPECT_EQ(parse_body(R"({"x": {"a": 1}, "y": {"a": 2}})", {"x", "y"})["y"]["a"], 2);
    // Refused: broken JSON, any non-object top level including null, a key not in the allowed
    // list, and a key repeated at the top or inside a nested object.
    for (const char* bad : {"{", "[]", "1", "\"x\"", R"({"y": 1})", "null", R"({"x": 1, "x": 2})",
                            R"({"x": {"a": 1, "a": 1}})"}) {
        EXPECT_THROW(parse_body(bad, {"x"}), BadRequest) << bad;
    }
}

TEST(RequestBody, BuildsTheTourBlockOfTheDriver) {
    const json body = json::parse(R"({"entries": [
        {"preset": 3, "first": 50, "second": 60, "dwell_s": 5},
        {"preset": 255, "first": 0, "second": 100, "dwell_s": 0}]})");
    // The block is the entry count followed by four bytes per entry: preset, first, second,
    // dwell_s. Two entries give 1 + 2 × 4 = 9 bytes.
    EXPECT_EQ(tour_block(body), (std::vector<uint8_t>{2, 3, 50, 60, 5, 255, 0, 100, 0}));
    // Refused: no entries, entries that are not an array, an entry that is not an object, a
    // missing dwell_s, and an extra key.
    for (const char* bad : {R"({})", R"({"entries": {}})", R"({"entries": [1]})",
                            R"({"entries": [{"preset": 1, "first": 1, "second": 1}]})",
                            R"({"entries": [{"preset": 1, "first": 1, "second": 1, "dwell_s": 1, "x": 0}]})"}) {
        EXPECT_THROW(tour_block(json::parse(bad)), BadRequest) << bad;
    }
}

TEST(AccessGuard, ComparesTokensWhole) {
    // Length differs in both directions and is still refused. Two empty strings are equal.
    EXPECT_TRUE(constant_time_equals("secret-token-1234", "secret-token-1234"));
    EXPECT_FALSE(constant_time_equals("secret-token-1234", "secret-token-1235"));
    EXPECT_FALSE(constant_time_equals("secret-token-1234", "secret-token-123"));
    EXPECT_FALSE(constant_time_equals("secret-token-123", "secret-token-1234"));
    EXPECT_FALSE(constant_time_equals("", "x"));
    EXPECT_TRUE(constant_time_equals("", ""));
}

TEST(AccessGuard, AdmitsTheBearerTokenOrASessionOnly) {
    const std::string token = "0123456789abcdef0123";
    AccessGuard guard(token);
    EXPECT_TRUE(guard.required());
    EXPECT_FALSE(guard.admits("", ""));
    // Admitted only with the exact, case-sensitive "Bearer " scheme and the full token. A prefix
    // of the token, a lower-case scheme or a bare token are all refused.
    EXPECT_FALSE(guard.admits("Bearer 0123456789abcdef012", ""));
    EXPECT_FALSE(guard.admits("bearer " + token, ""));
    EXPECT_FALSE(guard.admits(token, ""));
    EXPECT_TRUE(guard.admits("Bearer " + token, ""));

    EXPECT_EQ(guard.open_session("wrong"), std::nullopt);
    const auto session = guard.open_session(token);
    ASSERT_TRUE(session);
    // The session id does not contain the token, so a cookie does not expose it.
    EXPECT_EQ(session->find(token), std::string::npos);
    EXPECT_TRUE(guard.admits("", "theme=dark; vesk_session=" + *session));
    // The cookie must name vesk_session exactly and carry the whole id. A longer name that ends in
    // it does not match.
    EXPECT_FALSE(guard.admits("", "vesk_session=" + session->substr(1)));
    EXPECT_FALSE(guard.admits("", "other_vesk_session=" + *session));
    // close_session takes the Cookie header as it arrives, not the bare id.
    guard.close_session("vesk_session=" + *session);
    EXPECT_FALSE(guard.admits("", "vesk_session=" + *session));

    // An empty token turns the guard off: nothing is required and everything is admitted.
    AccessGuard open("");
    EXPECT_FALSE(open.required());
    EXPECT_TRUE(open.admits("", ""));
}

TEST(AccessGuard, KeepsTheNewestSessionsWhenFull) {
    const std::string token = "0123456789abcdef0123";
    AccessGuard guard(token);
    const auto first = guard.open_session(token);
    const auto second = guard.open_session(token);
    std::vector<std::string> later;
    // first, second and kMostSessions - 1 more make kMostSessions + 1 sessions, one past the
    // limit, so exactly one must go.
    for (std::size_t i = 0; i + 1 < AccessGuard::kMostSessions; ++i) {
        later.push_back(*guard.open_session(token));
    }
    EXPECT_FALSE(guard.admits("", "vesk_session=" + *first));  // the oldest made room
    EXPECT_TRUE(guard.admits("", "vesk_session=" + *second));
    for (const std::string& id : later) EXPECT_TRUE(guard.admits("", "vesk_session=" + id)) << id;
}

TEST(AccessGuard, ASessionEndsAfterItsLife) {
    const std::string token = "0123456789abcdef0123";
    ManualClock clock;
    AccessGuard guard(token, clock);
    const auto early = guard.open_session(token);
    ASSERT_TRUE(clock.advance(1h));
    const auto late = guard.open_session(token);
    // early is now 1 s short of kSessionLife and late is 1 h and 1 s short.
    ASSERT_TRUE(clock.advance(AccessGuard::kSessionLife - 1h - 1s));
    EXPECT_TRUE(guard.admits("", "vesk_session=" + *early));
    // At an age exactly equal to kSessionLife the session is refused, so a session lives while its
    // age is below it.
    ASSERT_TRUE(clock.advance(1s));
    EXPECT_FALSE(guard.admits("", "vesk_session=" + *early));  // twelve hours old
    EXPECT_TRUE(guard.admits("", "vesk_session=" + *late));
    ASSERT_TRUE(clock.advance(1h));
    EXPECT_FALSE(guard.admits("", "vesk_session=" + *late));
    EXPECT_TRUE(guard.admits("Bearer " + token, ""));  // the token itself does not expire
}

TEST(AccessGuard, WrongTokensCostTimeOnTheClockButNotForAClientAlreadySignedIn) {
    const std::string token = "0123456789abcdef0123";
    const std::string right = "Bearer " + token;
    ManualClock clock;
    AccessGuard guard(token, clock);
    // This address signs in before the lock, and the lock later passes it by.
    EXPECT_TRUE(guard.sign_in(right, "", "192.0.2.10").admitted);  // the page's client
    EXPECT_FALSE(guard.sign_in("", "", "198.51.100.7").admitted);  // asking is no guess
    // Nor is an old session's cookie, which a page open across a restart keeps sending.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(guard.sign_in("", "vesk_session=0123", "198.51.100.7").admitted);
    }
    // kFreeFailures + 1 wrong tokens from one address are each judged at once, with no wait. The
    // wait comes at the next attempt.
    for (unsigned i = 0; i < onvif::SignInThrottle::kFreeFailures + 1; ++i) {
        const auto refused = guard.sign_in("Bearer guess-" + std::to_string(i), "", "198.51.100.7");
        EXPECT_FALSE(refused.admitted);
        EXPECT_EQ(refused.wait, 0ms) << i;  // each of these was looked at
    }
    // Once locked, even the right token is refused and told to wait one second.
    const auto locked = guard.sign_in(right, "", "198.51.100.7");
    EXPECT_FALSE(locked.admitted);
    EXPECT_EQ(locked.wait, 1000ms);
    std::chrono::milliseconds wait{0};
    // The lock also holds for a session opened from another address, which gets the same wait
    // through its out-parameter.
    EXPECT_FALSE(guard.open_session(token, "203.0.113.9", wait));  // a new address, for the token
    EXPECT_EQ(wait, 1000ms);
    EXPECT_TRUE(guard.sign_in(right, "", "192.0.2.10").admitted);
    // After that one second, the locked address and the new one are both admitted again.
    ASSERT_TRUE(clock.advance(1s));
    EXPECT_TRUE(guard.sign_in(right, "", "198.51.100.7").admitted);
    EXPECT_TRUE(guard.open_session(token, "203.0.113.9", wait));
}

TEST(AccessGuard, ReadsTheTokenFile) {
    test::TempWorkdir folder;
    // Surrounding whitespace is trimmed and only the first line is read.
    std::ofstream(folder.path() / "good") << "  long-enough-token-here \nsecond line\n";
    std::ofstream(folder.path() / "short") << "short\n";
    EXPECT_EQ(read_token_file((folder.path() / "good").string()), "long-enough-token-here");
    // A token too short is refused like a missing file, both with runtime_error.
    EXPECT_THROW(read_token_file((folder.path() / "short").string()), std::runtime_error);
    EXPECT_THROW(read_token_file((folder.path() / "absent").string()), std::runtime_error);
    // Two hex digits per byte, so 24 bytes give 48 characters. Two draws differ.
    EXPECT_EQ(random_hex(24).size(), 48u);
    EXPECT_NE(random_hex(24), random_hex(24));
}

// A waiter on the manual clock wakes when its deadline is passed and has acted on it by the time
// advance returns; it sleeps through steps that do not reach the deadline.
TEST(ManualClock, AdvanceReturnsOnceTheWaiterHasActed) {
    // The waiter checks and increments woken under the same mutex the test takes to read it.
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable wake;
    const auto deadline = clock.now() + 500ms;
    int woken = 0;
    bool done = false;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        while (!done) {
            // Counts the first wake at or after the deadline only. After that the waiter sleeps
            // until woken by notify_all.
            if (clock.now() >= deadline && woken == 0) ++woken;
            clock.wait_until(wake, lock, woken == 0 ? deadline : Clock::TimePoint::max());
        }
        // Unregisters the condition variable, so the last advance has no waiter left to wait on.
        clock.forget(wake);
    });
    // Blocks until the waiter is parked in wait_until. Advancing earlier could pass the deadline
    // before the waiter waits.
    ASSERT_TRUE(clock.await_waiters(1));
    ASSERT_TRUE(clock.advance(499ms));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(woken, 0);
    }
    // 499 ms + 1 ms reaches the deadline exactly, and >= counts that as passed.
    ASSERT_TRUE(clock.advance(1ms));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(woken, 1);
        // Set under the lock, then notified, so the waiter cannot miss it between its check and
        // its wait.
        done = true;
    }
    wake.notify_all();
    waiter.join();
    EXPECT_TRUE(clock.advance(1s));  // no waiter left to wait for
}

TEST(SpeedSteps, RoundToTheNearestStepWithinRange) {
    // Rounds to the nearest multiple of ten, with a half going up: 5 gives 10, 44 gives 40 and 46
    // gives 50. Values outside 0..100 are clamped first, so -3 gives 0 and 130 gives 100.
    const std::vector<std::pair<int, int>> cases = {
        {0, 0}, {4, 0}, {5, 10}, {44, 40}, {46, 50}, {95, 100}, {100, 100}, {-3, 0}, {130, 100}};
    for (const auto& [percent, step] : cases) EXPECT_EQ(speed_step_of(percent), step) << percent;
}

TEST(EventHub, AReaderGetsEveryEventInOrder) {
    EventHub hub(8);
    // Taking newest() before publishing makes the cursor point just before both events.
    uint64_t cursor = hub.newest();
    hub.publish("frame", "1");
    hub.publish("state", "2");
    // Starts at 9 so the test shows wait_after resets it to 0 rather than leaving it alone.
    uint64_t missed = 9;
    const auto events = hub.wait_after(cursor, 10ms, missed);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->type, "frame");
    EXPECT_EQ(events[1]->data, "2");
    EXPECT_EQ(missed, 0u);
    // The first call moved the cursor past both events, so this one waits the 10 ms and returns
    // nothing.
    EXPECT_TRUE(hub.wait_after(cursor, 10ms, missed).empty());  // nothing new: waits, then none
}

TEST(EventHub, AReaderThatFallsBehindSkipsAheadAndIsTold) {
    EventHub hub(4);
    uint64_t cursor = hub.newest();
    // A ring of 4 holds only the last four of ten events.
    for (int i = 1; i <= 10; ++i) hub.publish("frame", std::to_string(i));
    uint64_t missed = 0;
    const auto events = hub.wait_after(cursor, 10ms, missed);
    // 10 published - 4 kept = 6 missed, and the reader resumes at event 7.
    EXPECT_EQ(missed, 6u);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.front()->data, "7");
    EXPECT_EQ(events.back()->data, "10");
}

TEST(EventHub, ASubscribedReaderIsToldAndTakesBoundedBatches) {
    EventHub hub(4);
    int told = 0;
    // The callback runs once per publish, on the publishing thread, since told is read right after
    // without waiting.
    const uint64_t subscription = hub.subscribe([&] { ++told; });
    uint64_t cursor = hub.newest();
    for (int i = 1; i <= 10; ++i) hub.publish("frame", std::to_string(i));
    EXPECT_EQ(told, 10);
    uint64_t missed = 0;
    // At most 3 per call: the first call gives 7, 8 and 9 and reports the 6 lost. The next call
    // gives only 10 and reports no loss.
    auto events = hub.read_after(cursor, 3, missed);
    EXPECT_EQ(missed, 6u);  // 1-6 were overwritten
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.front()->data, "7");
    events = hub.read_after(cursor, 3, missed);
    EXPECT_EQ(missed, 0u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front()->data, "10");
    EXPECT_TRUE(hub.read_after(cursor, 3, missed).empty());
    hub.unsubscribe(subscription);
    hub.publish("frame", "11");
    EXPECT_EQ(told, 10);
    hub.close();
    // A closed hub gives nothing, even to a cursor that has not caught up.
    EXPECT_TRUE(hub.read_after(cursor, 3, missed).empty());
}

TEST(ClientGate, ABurstThenTheRateOnTheGatesClock) {
    ClientLimits limits;
    limits.requestsPerSecond = 2;
    limits.burst = 4;
    ManualClock clock;
    ClientGate gate(limits, clock);
    // The bucket starts full at the burst size, 4, so four requests pass at once and the fifth is
    // refused.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gate.admit("a"), Admission::Admitted) << i;
    EXPECT_EQ(gate.admit("a"), Admission::TooManyRequests);
    EXPECT_EQ(gate.admit("b"), Admission::Admitted);  // each address has its own bucket
    // At 2 per second a token takes 500 ms. After 499 ms the bucket is still short, and 2 ms more
    // crosses the 500 ms mark.
    ASSERT_TRUE(clock.advance(499ms));
    EXPECT_EQ(gate.admit("a"), Admission::TooManyRequests);
    ASSERT_TRUE(clock.advance(2ms));  // half a second: one more
    EXPECT_EQ(gate.admit("a"), Admission::Admitted);
    EXPECT_EQ(gate.admit("a"), Admission::TooManyRequests);
    // A minute would add 120 tokens, but the bucket is capped at the burst, so again only 4 pass.
    ASSERT_TRUE(clock.advance(60s));  // never more than the burst
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gate.admit("a"), Admission::Admitted) << i;
    EXPECT_EQ(gate.admit("a"), Admission::TooManyRequests);
}

TEST(EventHub, CloseWakesAWaitingReader) {
    EventHub hub;
    uint64_t cursor = hub.newest();
    // Closes from another thread while the main thread is blocked in wait_after.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        hub.close();
    });
    uint64_t missed = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(hub.wait_after(cursor, 60s, missed).empty());
    // Far below the 60 s bound, which shows close woke the reader rather than the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(hub.closed());
    closer.join();
}

}  // namespace
}  // namespace vesk::tool::serve
