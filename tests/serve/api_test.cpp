// `vesk serve` through its HTTP API, as a client on the network uses it: every endpoint, every
// refusal, the lease and the token. Frames are checked where they end up, at the simulated dome.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"
#include "raw_client.h"
#include "serve_harness.h"

namespace vesk::test {
namespace {

// The default ServedDomes fixture serves two domes on one line, listed in address order, so index
// 0 is dome 1 (device_id 1001) and index 1 is dome 2 (device_id 1002).
TEST(ServeApi, ListsTheDomesWithTheirState) {
    ServedDomes served;
    auto client = served.client();
    const auto result = client.Get("/api/domes");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    const json domes = body_of(result)["domes"];
    ASSERT_EQ(domes.size(), 2u);
    EXPECT_EQ(domes[0]["key"], "1");
    EXPECT_EQ(domes[0]["device_id"], 1001);
    EXPECT_EQ(domes[1]["address"], 2);
    EXPECT_EQ(domes[1]["device_id"], 1002);
    EXPECT_EQ(domes[1]["activity"], "stopped");
    EXPECT_EQ(domes[1]["line"], 1);
    // No client has commanded dome 2 yet, so it has no holder, and no name was configured for it.
    EXPECT_TRUE(domes[1]["holder"].is_null());
    EXPECT_TRUE(domes[1]["name"].is_null());
    // The stop the bridge sent as it opened the line.
    EXPECT_EQ(domes[1]["last_frame"]["meaning"], "move stop | speed 00 00 (0%, 0%)");

    // The plain address finds the dome because address 2 is on only one line;
    // AConfigFileServesSeveralLines shows the 404 that an address on two lines gets.
    const json one = body_of(client.Get("/api/domes/2"));
    EXPECT_EQ(one["device_id"], 1002);
    EXPECT_EQ(body_of(client.Get("/api/domes/1.2"))["device_id"], 1002);  // LINE.ADDRESS
}

// End to end: the program's own clock ends a lease. Expiry and renewal to the millisecond are
// in bridge_test.cpp, on a clock the test moves.
TEST(ServeApi, AMoveLastsItsLeaseAndThenStops) {
    ServedDomes served;
    auto client = served.client();
    // A 600 ms lease lies inside the accepted range; BadRequestsAreRefusedAndNothingIsSent shows
    // 10 and 60001 refused as out of range.
    const auto result = post(client, "/api/domes/2/move", {{"direction", "left"}, {"lease_ms", 600}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const json state = body_of(result);
    EXPECT_EQ(state["activity"], "moving");
    EXPECT_EQ(state["direction"], "left");
    // The lease counts down from the moment it is granted, so by the time the answer is built at
    // most 600 ms can be left.
    EXPECT_LE(state["lease_ms_left"].get<int>(), 600);
    // The holder is the address of the client that took the dome, here the loopback address the
    // harness client connects from.
    EXPECT_EQ(state["holder"], "127.0.0.1");
    // dome_gets waits for the text to appear in the simulated dome's log; on failure the whole log
    // from received() is printed.
    ASSERT_TRUE(served.dome_gets("dome 2 now moving left")) << served.received();
    // The client goes quiet: the lease runs out and the bridge stops the dome.
    ASSERT_TRUE(served.dome_gets("dome 2 now stopped")) << served.received();
    EXPECT_EQ(body_of(client.Get("/api/domes/2"))["activity"], "stopped");
    // The dome's log pads the address after "rx dome", so this text matches frames for address 1
    // only and shows the lease touched nothing but dome 2.
    EXPECT_EQ(count_of(served.received(), "rx dome   1"), 0u);  // the other dome got nothing
}

// The cases run in order against one bridge and share its state, so their order matters: speeds
// are set before the move that carries them, and the tour starts before it is stopped.
TEST(ServeApi, EveryCommandReachesTheDome) {
    ServedDomes served;
    auto client = served.client();
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        json body;
        std::string atDome;  // what the dome's log then shows
        // The field of the returned state that must equal value; an empty atDome checks only this
        // answer and nothing at the dome.
        std::string field;
        json value;
    };
    // Each case leaves dome 1 in the state the next one expects, so inserting or reordering
    // entries can change what later cases see.
    const std::vector<Case> cases = {
        {"lens", "POST", "/api/domes/1/lens", {{"action", "zoom-in"}}, "dome 1 now moving zoom-in",
         "lens", "zoom-in"},
        {"stop", "POST", "/api/domes/1/stop", json::object(), "dome 1 now stopped", "activity",
         "stopped"},
        {"preset", "POST", "/api/domes/1/preset", {{"preset", 7}}, "go to preset 7", "preset", 7},
        {"aux", "POST", "/api/domes/1/aux", {{"aux", 5}}, "auxiliary 5", "aux", 5},
        {"reset", "POST", "/api/domes/1/reset", json::object(), "  reset", "activity", "reset"},
        {"one-shot", "POST", "/api/domes/1/one-shot", json::object(), "one-shot 03 00", "activity",
         "one-shot"},
        {"speeds", "PUT", "/api/domes/1/speeds", {{"first", 40}, {"second", 60}}, "", "speeds",
         {{"first", 40}, {"second", 60}}},
        // The new speeds go out with the next move.
        {"move", "POST", "/api/domes/1/move", {{"direction", "up"}}, "(40%, 60%)", "direction", "up"},
        {"stop again", "POST", "/api/domes/1/stop", json::object(), "", "moving", false},
        {"tour", "POST", "/api/domes/1/tour",
         {{"entries", {{{"preset", 11}, {"first", 30}, {"second", 20}, {"dwell_s", 1}},
                       {{"preset", 12}, {"first", 30}, {"second", 20}, {"dwell_s", 1}}}}},
         "go to preset 12", "touring", true},
        {"tour stop", "DELETE", "/api/domes/1/tour", json::object(), "", "touring", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // PUT and DELETE send the JSON body themselves with a JSON content type; every other
        // method goes through the post helper.
        http_client::Result result =
            c.method == "PUT"      ? client.Put(c.path, c.body.dump(), "application/json")
            : c.method == "DELETE" ? client.Delete(c.path, c.body.dump(), "application/json")
                                   : post(client, c.path, c.body);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(body_of(result)[c.field], c.value) << result->body;
        // For speeds, "stop again" and "tour stop" only the answer is checked; the speeds show up
        // at the dome in the following move's "(40%, 60%)".
        if (!c.atDome.empty()) {
            EXPECT_TRUE(served.dome_gets(c.atDome)) << served.received();
        }
    }
}

TEST(ServeApi, StopEndsATourToo) {
    ServedDomes served;
    auto client = served.client();
    // Two entries with a 1 s dwell each keep the tour cycling between presets 21 and 22 until
    // something ends it.
    const json tour = {{"entries", {{{"preset", 21}, {"first", 50}, {"second", 50}, {"dwell_s", 1}},
                                    {{"preset", 22}, {"first", 50}, {"second", 50}, {"dwell_s", 1}}}}};
    ASSERT_EQ(post(client, "/api/domes/2/tour", tour)->status, 200);
    // Seeing preset 22 shows the tour has reached its second entry, so it is running when the stop
    // arrives.
    ASSERT_TRUE(served.dome_gets("go to preset 22")) << served.received();
    const json state = body_of(post(client, "/api/domes/2/stop"));
    EXPECT_EQ(state["touring"], false);
    EXPECT_EQ(state["activity"], "stopped");
    ASSERT_TRUE(served.dome_gets("dome 2 now stopped"));
    // "go to preset 2" is a prefix of both "go to preset 21" and "go to preset 22", so this counts
    // every tour visit so far.
    const std::size_t visits = count_of(served.received(), "go to preset 2");
    // 2500 ms is longer than two 1 s dwells, so a tour still running would have made at least one
    // more visit in this time.
    std::this_thread::sleep_for(2500ms);  // shows that no further visit comes
    EXPECT_EQ(count_of(served.received(), "go to preset 2"), visits);
}

TEST(ServeApi, LineStatusAndTheEventStream) {
    ServedDomes served;
    auto client = served.client();
    const json lines = body_of(client.Get("/api/lines"))["lines"];
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["device"], served.dome.path);
    // The default line's pacing; ALineSetOtherwiseIsPacedAtItsOwnRate shows how this capacity
    // follows the serial settings.
    EXPECT_EQ(lines[0]["capacity_bytes_per_s"], 480.0);
    EXPECT_EQ(lines[0]["domes"], 2);
    // A freshly served line has nothing queued and has dropped no repeated frames.
    EXPECT_EQ(lines[0]["frames_waiting"], 0);
    EXPECT_EQ(lines[0]["repeats_dropped"], 0);

    EventReader events(served);
    // The stream's opening comment line is awaited before the move is posted, so the move's events
    // cannot go out before the reader is listening.
    ASSERT_TRUE(events.seen(": events of this bridge"));
    ASSERT_EQ(post(client, "/api/domes/1/move", {{"direction", "down-right"}})->status, 200);
    EXPECT_TRUE(events.seen("\"meaning\":\"move down-right | speed")) << events.text();
    // Events use the event-stream format: an "event:" line naming the kind, then a "data:" line
    // carrying the JSON.
    EXPECT_TRUE(events.seen("event: state\ndata: {\"activity\":\"moving\""));
    EXPECT_TRUE(events.seen("\"load_bytes_per_s\":60.0"));  // one dome's keep-alive: 12 bytes, 5 a second
    ASSERT_EQ(post(client, "/api/domes/1/stop")->status, 200);
    EXPECT_TRUE(events.seen("move stop"));
}

// One malformed or forbidden request, with the status it must get and a piece of text its error
// must contain; an empty contentType sends no Content-Type header at all.
struct Refusal {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
    int status;
    std::string message;
};

TEST(ServeApi, BadRequestsAreRefusedAndNothingIsSent) {
    ServedDomes served;
    auto client = served.client();
    // 256 entries is one more than the 255 a tour may hold, the upper end of the "1-255 entries"
    // refusal.
    json longTour = {{"entries", json::array()}};
    for (int i = 0; i < 256; ++i) {
        longTour["entries"].push_back({{"preset", 1}, {"first", 1}, {"second", 1}, {"dwell_s", 1}});
    }
    const std::string jsonType = "application/json";
    // The expected messages are substrings, so the bridge's error wording may grow around them
    // without failing these cases.
    const std::vector<Refusal> refusals = {
        {"bad JSON", "POST", "/api/domes/1/preset", "{\"preset\": ", jsonType, 400, "not valid JSON"},
        {"not an object", "POST", "/api/domes/1/preset", "[7]", jsonType, 400, "JSON object"},
        {"unknown field", "POST", "/api/domes/1/stop", R"({"now":true})", jsonType, 400,
         "unknown field 'now'"},
        {"missing field", "POST", "/api/domes/1/preset", "{}", jsonType, 400, "'preset' is missing"},
        {"text for a number", "POST", "/api/domes/1/preset", R"({"preset":"7"})", jsonType, 400,
         "must be a whole number 0-255"},
        {"fraction", "POST", "/api/domes/1/aux", R"({"aux":1.5})", jsonType, 400, "whole number"},
        {"preset above 255", "POST", "/api/domes/1/preset", R"({"preset":256})", jsonType, 400,
         "out of range"},
        {"negative aux", "POST", "/api/domes/1/aux", R"({"aux":-1})", jsonType, 400, "out of range"},
        {"speed above 100", "PUT", "/api/domes/1/speeds", R"({"first":101,"second":5})", jsonType,
         400, "'first' is out of range"},
        {"unknown direction", "POST", "/api/domes/1/move", R"({"direction":"sideways"})", jsonType,
         400, "unknown direction 'sideways'"},
        {"a lens word as direction", "POST", "/api/domes/1/move", R"({"direction":"zoom-in"})",
         jsonType, 400, "unknown direction"},
        {"unknown lens action", "POST", "/api/domes/1/lens", R"({"action":"left"})", jsonType, 400,
         "unknown lens action 'left'"},
        {"lease too short", "POST", "/api/domes/1/move", R"({"direction":"up","lease_ms":10})",
         jsonType, 400, "'lease_ms' is out of range"},
        {"lease too long", "POST", "/api/domes/1/move", R"({"direction":"up","lease_ms":60001})",
         jsonType, 400, "'lease_ms' is out of range"},
        {"empty tour", "POST", "/api/domes/1/tour", R"({"entries":[]})", jsonType, 400, "1-255 entries"},
        {"tour of 256", "POST", "/api/domes/1/tour", longTour.dump(), jsonType, 400, "1-255 entries"},
        {"tour entry short", "POST", "/api/domes/1/tour", R"({"entries":[{"preset":1}]})", jsonType,
         400, "tour entry 1: 'first' is missing"},
        {"tour dwell out of range", "POST", "/api/domes/1/tour",
         R"({"entries":[{"preset":1,"first":1,"second":1,"dwell_s":256}]})", jsonType, 400,
         "'dwell_s' is out of range"},
        {"unknown dome", "POST", "/api/domes/9/stop", "{}", jsonType, 404, "no dome '9'"},
        {"unknown dome read", "GET", "/api/domes/77", "", "", 404, "no dome '77'"},
        {"unknown endpoint", "GET", "/api/everything", "", "", 404, "no such endpoint"},
        {"unknown action", "POST", "/api/domes/1/dance", "{}", jsonType, 404, "no such endpoint"},
        {"wrong method", "GET", "/api/domes/1/stop", "", "", 404, "no such endpoint"},
        {"form body", "POST", "/api/domes/1/stop", "a=b", "application/x-www-form-urlencoded", 415,
         "Content-Type: application/json"},
        {"text body", "POST", "/api/domes/1/preset", R"({"preset":3})", "text/plain", 415,
         "Content-Type: application/json"},
        {"body too large", "POST", "/api/domes/1/stop", std::string(20000, ' '), jsonType, 413,
         "larger than 16384 bytes"},
    };
    // bytes_written is taken before the refusals so that afterwards it shows no byte went out on
    // the line, not only that the dome decoded no frame.
    const json before = body_of(client.Get("/api/lines"))["lines"][0];
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        http_client::Request request;
        request.method = r.method;
        request.path = r.path;
        request.body = r.body;
        if (!r.contentType.empty()) request.set_header("Content-Type", r.contentType);
        // A hand-built request reaches combinations the helpers do not make, such as a GET on an
        // action path or a body with no Content-Type.
        const auto result = client.send(request);
        // A transport failure is not a refusal; result.error() tells why the connection itself
        // failed.
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->status, r.status) << result->body;
        const json body = body_of(result);
        ASSERT_TRUE(body.contains("error")) << result->body;
        // Every refusal must still answer with a JSON object holding an "error" string.
        EXPECT_NE(body["error"].get<std::string>().find(r.message), std::string::npos)
            << body["error"];
    }
    std::this_thread::sleep_for(300ms);  // shows that nothing reaches the line afterwards either
    EXPECT_EQ(count_of(served.received(), "rx dome"), 0u) << served.received();
    // The count of bytes written to the line is unchanged, so no refused request put anything on
    // the wire.
    EXPECT_EQ(body_of(client.Get("/api/lines"))["lines"][0]["bytes_written"], before["bytes_written"]);
    // Still up and still obeying.
    ASSERT_EQ(post(client, "/api/domes/1/preset", {{"preset", 4}})->status, 200);
    EXPECT_TRUE(served.dome_gets("go to preset 4"));
}

TEST(ServeApi, ALineSetOtherwiseIsPacedAtItsOwnRate) {
    // These options go to the served command and set the serial framing of its single line.
    ServedDomes served({"--baud", "9600", "--parity", "even", "--stop-bits", "2"});
    auto client = served.client();
    // 9600 bit/s, a start bit, 8 data bits, parity and 2 stop bits: 12 bits a byte.
    EXPECT_EQ(body_of(client.Get("/api/lines"))["lines"][0]["capacity_bytes_per_s"], 800.0);
}

// Bytes that are not UTF-8 anywhere a request carries text, and numbers beyond what the fields
// take: each gets its answer as JSON, and the bridge goes on.
TEST(ServeApi, NoTextOrNumberInARequestEndsTheBridge) {
    ServedDomes served;
    // Each case is a raw request written byte for byte, so bytes that an HTTP client library would
    // reject or escape reach the bridge as they are.
    struct Case {
        const char* what;
        std::string request;  // up to the blank line; the body follows
        std::string body;
        const char* status;
        const char* message;
    };
    // Every request names the loopback host, which the bridge accepts; only the "Host" case
    // replaces it.
    const std::string host = "Host: 127.0.0.1\r\n";
    // This lambda hides the file's post helper inside this test and builds the request line and
    // headers of a raw JSON POST; extra headers go between Host and Content-Type.
    auto post = [&](const std::string& path, const std::string& extra = "") {
        return "POST " + path + " HTTP/1.1\r\n" + host + extra + "Content-Type: application/json\r\n";
    };
    // Number cases must come back as "out of range" or "whole number" refusals, and NaN and
    // Infinity are not JSON at all, so they fail to parse.
    const std::vector<Case> cases = {
        {"raw byte in the path", "GET /\xFF HTTP/1.1\r\n" + host, "", "404", "no such endpoint: GET /\xEF\xBF\xBD"},
        {"escaped byte in the path", "GET /%FF HTTP/1.1\r\n" + host, "", "404", "no such endpoint"},
        {"dome key", "GET /api/domes/%C3%28 HTTP/1.1\r\n" + host, "", "404", "no dome"},
        {"Host", "GET /api/domes HTTP/1.1\r\nHost: \xFF\xFE:80\r\n", "", "403", "refused"},
        {"Origin", post("/api/domes/1/stop", "Origin: http://\xC0\xAF\r\n"), "{}", "403", "cross-origin"},
        {"body text", post("/api/domes/1/move"), "{\"direction\":\"\xFF\"}", "400", "not valid JSON"},
        {"field name", post("/api/domes/1/stop"), "{\"\xFE\":1}", "400", "not valid JSON"},
        {"1e309", post("/api/domes/1/move"), R"({"direction":"up","lease_ms":1e309})", "400", "out of range"},
        {"-1e309", post("/api/domes/1/preset"), R"({"preset":-1e309})", "400", "out of range"},
        {"nan", post("/api/domes/1/preset"), R"({"preset":NaN})", "400", "not valid JSON"},
        {"inf", post("/api/domes/1/aux"), R"({"aux":Infinity})", "400", "not valid JSON"},
        {"huge whole number", post("/api/domes/1/aux"), R"({"aux":184467440737095516150})", "400", "whole number"},
        {"1e3 for a whole number", post("/api/domes/1/preset"), R"({"preset":1e2})", "400", "whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh connection per case, since each request asks for Connection: close and the
        // bridge closing it is part of the expected outcome.
        RawClient client(served.port);
        std::string request = c.request;
        // Content-Length is added only when there is a body, so GET cases carry no body header.
        if (!c.body.empty()) request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        client.send(request + "Connection: close\r\n\r\n" + c.body);
        // The bridge must answer and close within the worker bound; a hang on one of these inputs
        // fails here instead of blocking the test.
        ASSERT_TRUE(client.closed_within(test::kWorkerBound));
        const std::string out = client.received();
        // "HTTP/1.1 " is 9 characters and the status 3 more, so the first 12 characters are the
        // whole status code, e.g. "HTTP/1.1 404".
        EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << out;
        // The body starts after the first blank line, 4 bytes past its start; the non-throwing
        // parse turns a non-JSON body into a value that fails the contains check below.
        const json body = json::parse(out.substr(out.find("\r\n\r\n") + 4), nullptr, false);
        ASSERT_TRUE(body.contains("error")) << out;
        EXPECT_NE(body["error"].get<std::string>().find(c.message), std::string::npos) << out;
    }
    // After every bad input a normal client still gets its answer and no frame reached the dome,
    // so the bridge is still up.
    auto client = served.client();
    EXPECT_EQ(client.Get("/api/domes")->status, 200);
    EXPECT_EQ(count_of(served.received(), "rx dome"), 0u) << served.received();
}

TEST(ServeApi, OversizedHeadersForeignHostsAndOriginsAreRefused) {
    ServedDomes served;
    auto client = served.client();
    http_client::Headers many;
    // 70 small headers are too many for the bridge, which answers 431.
    for (int i = 0; i < 70; ++i) many.emplace("X-Filler-" + std::to_string(i), "x");
    auto result = client.Get("/api/domes", many);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 431);

    // Only two headers but about 10000 bytes of values: the size of the header block is bounded as
    // well as the number of headers.
    result = client.Get("/api/domes", {{"X-Big", std::string(7000, 'b')}, {"X-Big2", std::string(3000, 'b')}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 431);

    // Another name for this machine: what a page that re-points its own name would send.
    result = client.Get("/api/domes", {{"Host", "attacker.example:80"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 403);
    EXPECT_NE(body_of(result)["error"].get<std::string>().find("only to 127.0.0.1"), std::string::npos)
        << result->body;

    // A POST carrying a foreign Origin is refused before the reset reaches the dome.
    result = post(client, "/api/domes/1/reset", json::object(), {{"Origin", "http://elsewhere.example"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 403);
    // The same machine, another port: another origin.
    result = post(client, "/api/domes/1/reset", json::object(),
                  {{"Origin", "http://127.0.0.1:" + std::to_string(served.port + 1)}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 403);
    // The bridge's own origin, same host and same port, is the only one accepted.
    const std::string self = "http://127.0.0.1:" + std::to_string(served.port);
    result = post(client, "/api/domes/1/stop", json::object(), {{"Origin", self}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    // Neither refused reset went out, so the 403s stopped the commands themselves.
    EXPECT_EQ(count_of(served.received(), "reset"), 0u);
    // No CORS: nothing invites another origin to read the answers.
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin"));
}

TEST(ServeApi, ServesThePageAndTheOpenApiDocument) {
    ServedDomes served;
    auto client = served.client();
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The page is served as HTML and refers to the script fetched next.
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(page->body.find("app.js"), std::string::npos);
    // The policy limits the page to content from the bridge's own origin.
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    const auto script = client.Get("/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    const auto document = client.Get("/openapi.json");
    ASSERT_TRUE(document);
    const json api = body_of(document);
    // The document declares an OpenAPI 3.x version.
    EXPECT_EQ(api["openapi"].get<std::string>().substr(0, 2), "3.");
    // Every endpoint the bridge serves is described.
    for (const char* path : {"/api/info", "/api/session", "/api/domes", "/api/domes/{dome}",
                             "/api/domes/{dome}/move", "/api/domes/{dome}/lens",
                             "/api/domes/{dome}/stop", "/api/domes/{dome}/preset",
                             "/api/domes/{dome}/aux", "/api/domes/{dome}/reset",
                             "/api/domes/{dome}/one-shot", "/api/domes/{dome}/speeds",
                             "/api/domes/{dome}/tour", "/api/lines", "/api/events"}) {
        EXPECT_TRUE(api["paths"].contains(path)) << path;
    }
}

TEST(ServeToken, OnLoopbackWithoutATokenFileNoneIsNeeded) {
    ServedDomes served;
    // Started on loopback without a token file, the bridge says at start that it needs no token.
    EXPECT_NE(served.bridge->out().find("no token: only this machine"), std::string::npos);
    auto client = served.client();
    EXPECT_EQ(client.Get("/api/domes")->status, 200);
    EXPECT_EQ(body_of(client.Get("/api/info"))["token_required"], false);
}

TEST(ServeToken, ElsewhereAGeneratedTokenIsRequired) {
    // Listening on every interface, on any free port, makes the bridge generate a token; the
    // harness takes it from the bridge's output.
    ServedDomes served({}, "", "0.0.0.0:0");
    ASSERT_EQ(served.token.size(), 48u) << served.bridge->out();
    auto client = served.client();
    EXPECT_EQ(body_of(client.Get("/api/info"))["token_required"], true);

    auto missing = client.Get("/api/domes");
    EXPECT_EQ(missing->status, 401);
    // The 401 names the Bearer scheme the client must use.
    EXPECT_EQ(missing->get_header_value("WWW-Authenticate"), "Bearer");
    EXPECT_NE(body_of(missing)["error"].get<std::string>().find("needs its token"), std::string::npos);

    std::string wrong = served.token;
    // Changing the last character to 'a', or to 'b' if it already was 'a', gives a token that
    // differs in exactly one place whatever its last character was.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    auto refused = client.Get("/api/domes", {{"Authorization", "Bearer " + wrong}});
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(body_of(refused)["error"], "wrong token");
    // A 47-character prefix of the 48-character token is refused, so a partial match is not
    // enough.
    EXPECT_EQ(client.Get("/api/domes", {{"Authorization", "Bearer " + served.token.substr(0, 47)}})->status, 401);
    // The right token under the Basic scheme is refused; only Bearer carries it.
    EXPECT_EQ(client.Get("/api/domes", {{"Authorization", "Basic " + served.token}})->status, 401);
    EXPECT_EQ(post(client, "/api/domes/1/move", {{"direction", "up"}})->status, 401);

    const http_client::Headers bearer = {{"Authorization", "Bearer " + served.token}};
    EXPECT_EQ(client.Get("/api/domes", bearer)->status, 200);
    ASSERT_EQ(post(client, "/api/domes/1/preset", {{"preset", 9}}, bearer)->status, 200);
    EXPECT_TRUE(served.dome_gets("go to preset 9"));
    // The move refused with 401 reached nothing; the preset sent with the token did.
    EXPECT_EQ(count_of(served.received(), "move up"), 0u);  // the refused move sent nothing

    // The page's way: the token once for a session cookie, which never carries the token.
    EXPECT_EQ(post(client, "/api/session", {{"token", wrong}})->status, 401);
    // A correct token posted to the session endpoint yields a cookie the page can use instead of
    // the token.
    const auto session = post(client, "/api/session", {{"token", served.token}});
    ASSERT_EQ(session->status, 200);
    const std::string cookie = session->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // The cookie value is not the token, so a stolen cookie does not reveal it.
    EXPECT_EQ(cookie.find(served.token), std::string::npos);
    // The name=value pair before the first ';' is what a browser sends back in its Cookie header.
    const std::string pair = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(client.Get("/api/domes", {{"Cookie", pair}})->status, 200);
    // A session value the bridge never issued is refused.
    EXPECT_EQ(client.Get("/api/domes", {{"Cookie", "vesk_session=" + std::string(64, '0')}})->status, 401);
    // Deleting the session ends it; the same cookie is refused afterwards.
    EXPECT_EQ(client.Delete("/api/session", {{"Cookie", pair}}, "", "application/json")->status, 200);
    EXPECT_EQ(client.Get("/api/domes", {{"Cookie", pair}})->status, 401);

    // The token appears once in the bridge's output: where it was printed at start.
    EXPECT_EQ(count_of(served.bridge->out() + served.bridge->err(), served.token), 1u);
}

TEST(ServeToken, ATokenFileIsRequiredEvenOnLoopback) {
    TempWorkdir keys;
    const std::string token = "a-token-from-a-file-0123456789";
    // The file holds the token with leading spaces and a trailing newline; the bare token is
    // accepted below, so the bridge trims them when reading it.
    std::ofstream(keys.path() / "token") << "  " << token << "\n";
    ServedDomes served({"--token-file", (keys.path() / "token").string()});
    // With a token file the bridge prints no token, so the harness finds none.
    EXPECT_TRUE(served.token.empty());
    EXPECT_EQ(served.bridge->out().find(token), std::string::npos);
    auto client = served.client();
    // A configured token is required even from this machine.
    EXPECT_EQ(client.Get("/api/domes")->status, 401);
    EXPECT_EQ(client.Get("/api/domes", {{"Authorization", "Bearer " + token}})->status, 200);
}

TEST(ServeLimits, AClientThatAsksTooOftenOrOpensTooMuchIsTurnedAway) {
    // The second argument is the configuration text: 2 requests a second with a burst of 4, and at
    // most 2 connections per client.
    ServedDomes served({}, "[limits]\nrequests_per_second = 2\nburst = 4\nconnections_per_client = 2\n");
    auto client = served.client();
    client.set_keep_alive(true);  // one connection: only the rate can refuse these
    int refused = 0;
    // Eight requests on one connection: the burst of 4 passes, and most of the rest come faster
    // than the 2 a second refill.
    for (int i = 0; i < 8; ++i) {
        const auto result = client.Get("/api/domes");
        ASSERT_TRUE(result);
        if (result->status == 429) {
            ++refused;
            // A refusal tells the client to retry after 1 second.
            EXPECT_EQ(result->get_header_value("Retry-After"), "1");
            EXPECT_NE(body_of(result)["error"].get<std::string>().find("too many requests"),
                      std::string::npos);
        }
    }
    EXPECT_GE(refused, 3);  // a burst of 4, and at most one more token refilled meanwhile

    std::this_thread::sleep_for(2500ms);  // the bucket refills
    std::atomic<bool> done{false};
    std::vector<std::thread> streams;
    for (int i = 0; i < 2; ++i) {
        // Each stream holds one connection open; its callback keeps reading while done is false.
        streams.emplace_back([&] {
            auto events = served.client();
            events.Get("/api/events", [&](const char*, std::size_t) { return !done; });
        });
    }
    // Two streams hold two connections: a third connection is one too many.
    int third = 0;
    // Polled up to 50 times, 100 ms apart, since the two streams connect on their own threads and
    // may not be open on the first try.
    for (int i = 0; i < 50 && third != 429; ++i) {
        std::this_thread::sleep_for(100ms);
        auto another = served.client();
        const auto result = another.Get("/api/info");
        // A transport failure records 0, which keeps the loop polling.
        third = result ? result->status : 0;
    }
    EXPECT_EQ(third, 429);
    // The callbacks return false at their next chunk, which ends both streams so the threads can
    // be joined.
    done = true;
    for (auto& stream : streams) stream.join();
    // Once the streams have gone, their connections no longer count.
    int again = 0;
    // Polled again, as the closed connections may take a moment to stop counting against the
    // client.
    for (int i = 0; i < 50 && again != 200; ++i) {
        std::this_thread::sleep_for(100ms);
        auto fresh = served.client();
        const auto result = fresh.Get("/api/info");
        again = result ? result->status : 0;
    }
    EXPECT_EQ(again, 200);
}

TEST(ServeLimits, TheRateHoldsBackAStopUnlessItIsSignedIn) {
    TempWorkdir keys;
    const std::string token = "a-token-for-the-rate-0123456789";
    std::ofstream(keys.path() / "token") << token << "\n";
    // A burst of 2 and one more request every 10 s: the test ends long before that.
    ServedDomes served({"--token-file", (keys.path() / "token").string()},
                       "[limits]\nrequests_per_second = 0.1\nburst = 2\n");
    auto client = served.client();
    const http_client::Headers bearer = {{"Authorization", "Bearer " + token}};
    std::vector<int> unsignedStops;
    for (int i = 0; i < 3; ++i) unsignedStops.push_back(post(client, "/api/domes/1/stop")->status);
    // Unsigned stops use up the rate even though they are refused with 401, so the third finds the
    // bucket empty and gets 429.
    EXPECT_EQ(unsignedStops, (std::vector<int>{401, 401, 429}));
    // Signed-in stops still go through, again and again, once the address has used up its rate.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(post(client, "/api/domes/1/stop", json::object(), bearer)->status, 200) << i;
    }
}

TEST(ServeCommand, RefusesABadConfigurationBeforeOpeningAnything) {
    TempWorkdir folder;
    // A command line, optional configuration text and the message the refusal must contain.
    struct Case {
        std::vector<std::string> args;
        std::string toml;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"serve"}, "", "no line to serve"},
        {{"serve", "--device", "/dev/null"}, "", "has no dome"},
        {{"serve", "--device", "/dev/null", "--dome", "256"}, "", "bad dome address '256'"},
        {{"serve", "--device", "/dev/null", "--dome", "1", "--dome", "1"}, "", "dome 1 is given twice"},
        {{"serve", "--device", "/dev/null", "--dome", "1", "--listen", "nowhere"}, "", "bad listen address"},
        {{"serve", "--device", "/dev/null", "--dome", "1", "--listen", "example.com:80"}, "",
         "must be an IP address"},
        {{"serve"}, "[[line]]\ndevice = \"/dev/null\"\ndomes = [1, 300]\n", "an address is 0-255"},
        {{"serve"}, "listen = 8080\n", "listen (line 1): expected a string"},
        {{"serve"}, "colour = \"blue\"\n", "unknown setting 'colour'"},
        {{"serve"}, "[[line]]\ndevice = \"/dev/null\"\ndomes = [1]\nspeed = 3\n",
         "unknown line setting 'speed'"},
        {{"serve"}, "[[line]]\ndevice = \"/dev/null\"\ndomes = [1]\nparity = \"often\"\n",
         "bad parity 'often'"},
        {{"serve"}, "[[line]]\ndevice = \"/dev/null\"\ndomes = [1]\ndata_bits = 9\n",
         "line.data_bits"},
        {{"serve", "--baud", "9600"}, "[[line]]\ndevice = \"/dev/null\"\ndomes = [1]\n",
         "--baud, --parity, --data-bits and --stop-bits go with --device"},
        {{"serve"}, "[[line]\n", "serve.toml:1:"},
        {{"serve"}, "[lease]\nmin_ms = 3000\nmax_ms = 2000\n[[line]]\ndevice = \"/dev/null\"\ndomes = [1]\n",
         "min_ms <= default_ms <= max_ms"},
        {{"serve", "--device", "/dev/null", "--dome", "1", "--token-file", "/nonexistent/token"}, "",
         "cannot read the token file"},
        {{"serve", "--config", folder.path().string()}, "", "a directory, not a config file"},
        {{"serve"}, "[limits]\nconnections = nan\n", "limits.connections (line 2)"},
    };
    // Cases with configuration text rewrite the same serve.toml and point --config at it, so each
    // case sees only its own text.
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        if (!c.toml.empty()) {
            std::ofstream(folder.path() / "serve.toml") << c.toml;
            args.emplace_back("--config");
            args.push_back((folder.path() / "serve.toml").string());
        }
        ChildProcess serve(kVesk, args);
        // Every bad configuration ends the command with status 2 and its reason on stderr.
        EXPECT_EQ(serve.wait_exit(), 2) << c.message;
        EXPECT_NE(serve.err().find(c.message), std::string::npos) << serve.err();
    }
}

TEST(ServeCommand, AConfigFileServesSeveralLines) {
    // Each simulated dome has its own device path and serves as one line.
    SimulatedDome second;
    SimulatedDome first;
    TempWorkdir folder;
    // The first line serves addresses 1 and 3; the second line is given number 5 and serves
    // address 1.
    std::ofstream(folder.path() / "serve.toml")
        << "listen = \"127.0.0.1:0\"\n"
        << "[lease]\nmax_ms = 60000\n"
        << "[[line]]\ndevice = \"" << first.path << "\"\ndomes = [1, \"3:3003\"]\n"
        << "[[line]]\ndevice = \"" << second.path << "\"\nnumber = 5\ndomes = [1]\n";
    ChildProcess serve(kVesk, {"serve", "--config", (folder.path() / "serve.toml").string()});
    std::smatch match;
    // "no token" is printed at start, so seeing it shows the bridge is up.
    ASSERT_TRUE(serve.wait_for_text("no token")) << serve.out() << serve.err();
    // Each line's domes are stopped as it opens.
    ASSERT_TRUE(first.process->wait_for_text("rx dome   3  02 03 0E")) << first.process->out();
    ASSERT_TRUE(second.process->wait_for_text("rx dome   1  02 01 0E")) << second.process->out();
    // Later checks on the first dome read only the log past this point, ignoring the stop frames
    // sent at start.
    const std::size_t firstStart = first.process->out().size();
    const std::string out = serve.out();
    // The listen address asks for port 0, so the port actually bound is read from the bridge's
    // output.
    ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(listening on http://127.0.0.1:(\d+)/)")));
    http_client::Client client("127.0.0.1", std::stoi(match[1]));
    const json domes = body_of(client.Get("/api/domes"))["domes"];
    ASSERT_EQ(domes.size(), 3u);
    // Address 1 is on both lines, so its keys are qualified with the line number; address 3 is
    // unique and keeps its plain key; "5.1" uses the second line's configured number.
    EXPECT_EQ(domes[0]["key"], "1.1");
    EXPECT_EQ(domes[1]["key"], "3");
    EXPECT_EQ(domes[2]["key"], "5.1");
    EXPECT_EQ(body_of(client.Get("/api/lines"))["lines"].size(), 2u);
    EXPECT_EQ(client.Get("/api/domes/1")->status, 404);  // address 1 is on both lines

    ASSERT_EQ(post(client, "/api/domes/5.1/preset", {{"preset", 8}})->status, 200);
    ASSERT_TRUE(second.process->wait_for_text("go to preset 8"));
    // The preset for 5.1 went only to the second line's device.
    EXPECT_EQ(count_of(first.process->out().substr(firstStart), "rx dome"), 0u);

    // Told to stop while a dome moves: it stops the dome first.
    ASSERT_EQ(post(client, "/api/domes/3/move", {{"direction", "up"}, {"lease_ms", 60000}})->status, 200);
    ASSERT_TRUE(first.process->wait_for_text("dome 3 now moving up"));
    serve.send_signal(SIGTERM);
    // The exit status reports the terminating signal as 128 plus its number.
    EXPECT_EQ(serve.wait_exit(), 128 + SIGTERM) << serve.err();
    EXPECT_TRUE(first.process->wait_for_text("dome 3 now stopped")) << first.process->out();
    // Both busy domes: the one moving and the one whose preset command the driver repeats.
    EXPECT_NE(serve.out().find("2 dome(s) still busy sent stop"), std::string::npos) << serve.out();
}

}  // namespace
}  // namespace vesk::test
