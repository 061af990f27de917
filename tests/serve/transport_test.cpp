// The HTTP server under the bridge, in-process, with routes of its own and a clock the tests
// move: the reading rules, pipelining, deadlines, the caps from accept and the reserve.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "support/eventually.h"
#include "tools/http/request_reader.h"
#include "tools/http/server.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using namespace vesk::tool::http;

// What a stream route writes: text the test hands over, and a heartbeat.
class TestStream final : public StreamBody {
public:
    // The server hands over its wake callback here; push calls it after adding text, and started()
    // reports whether this has run yet.
    void start(std::function<void()> wake) override {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    // Hands over all text pushed since the last take and empties the queue, so each pushed piece
    // is written once; ended reflects only the most recent push.
    std::string take(bool& ended) override {
        std::lock_guard lock(mutex_);
        ended = ended_;
        return std::exchange(waiting_, {});
    }
    // The tests find and count this text in what a reader received to tell beats apart from data.
    std::string heartbeat() override { return ": beat\n"; }
    // The wake callback is copied under the lock but called after it is released: std::mutex is
    // not recursive, so a wake that led to take on the same thread would otherwise block forever.
    void push(const std::string& text, bool end = false) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            waiting_ += text;
            // Each push overwrites the flag, so a later push without end would clear an earlier
            // end.
            ended_ = end;
            wake = wake_;
        }
        if (wake) wake();
    }
    // Tests poll this before their first push, so that the push has a wake to call.
    bool started() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(wake_);
    }

private:
    std::mutex mutex_;
    std::function<void()> wake_;
    std::string waiting_;
    bool ended_ = false;
};

// One server per test on a thread of its own, bound to a free port and driven by a clock that
// moves only when the test calls advance.
struct ServedRoutes {
    tool::ManualClock clock;
    Router router;
    std::shared_ptr<TestStream> stream = std::make_shared<TestStream>();
    std::unique_ptr<Server> server;
    std::thread thread;
    int port = 0;

    // more: routes of the test's own, added before the server starts.
    explicit ServedRoutes(ServerOptions options = {},
                          const std::function<void(Router&)>& more = {}) {
        // GET /echo/{} answers with the path parameter alone, so the tests can find each answer by
        // a word of their own choosing.
        router.add("GET", "/echo/{}", [](Request& req, Response& res) { res.body = req.params[0]; });
        router.add("POST", "/echo/{}", [](Request& req, Response& res) {
            // The answer names the parameter and the bytes read. For example, /echo/two with a
            // 5-byte body answers "two:5", which shows the body was framed and read whole.
            res.body = req.params[0] + ":" + std::to_string(req.body.size());
        });
        router.add("POST", "/priority", [](Request&, Response& res) { res.body = "first"; });
        // Captures this, so every request to /stream gets the fixture's one shared TestStream.
        router.add("GET", "/stream", [this](Request&, Response& res) {
            res.contentType = "text/event-stream";
            res.stream = stream;
        });
        // /priority and every /urgent/ path count as priority. Later tests use these to pass the
        // per-address cap, to get a full server to make room, and to go ahead of their lane's
        // queue.
        router.set_priority([](const Request& req) {
            return req.path == "/priority" || req.path.starts_with("/urgent/");
        });
        if (more) more(router);
        // Set after the caller's options are copied, so every fixture runs on its manual clock
        // whatever the caller passed.
        options.clock = &clock;
        options.checkEvery = 10ms;
        server = std::make_unique<Server>(options, router);
        // The port is bound before the thread starts, so clients created right after construction
        // already have a port to connect to.
        port = server->bind();
        thread = std::thread([this] { server->run(); });
    }
    // The server is stopped and its thread joined before members are destroyed, so run never
    // outlives the router or the clock it uses.
    ~ServedRoutes() {
        server->stop();
        thread.join();
    }
    // clock.advance returns a bool; a false fails the test through EXPECT_TRUE, but the test goes
    // on.
    void advance(std::chrono::milliseconds by) { EXPECT_TRUE(clock.advance(by)); }
    // A request on a connection of its own: once it is answered, the server's one thread has
    // also run what an earlier write's end was due to do (such as noting the time of a write).
    void settle() const {
        // Connection: close makes this helper's connection end after its answer rather than stay
        // open on the server.
        RawClient other(port);
        other.send("GET /echo/settled HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_NE(other.read_until("settled").find("settled"), std::string::npos);
    }
};

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    // Each search starts one past the last match, so overlapping matches count: count_of("aaa",
    // "aa") is 2.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Builds a chunked body of total 'x' bytes, with sizes in hex. For example, chunked(300, 100)
// gives three chunks headed "64\r\n" and then "0\r\n\r\n"; a total of 0 gives the terminator
// alone.
std::string chunked(std::size_t total, std::size_t piece) {
    std::string out;
    char size[16];
    for (std::size_t sent = 0; sent < total; sent += piece) {
        // The last chunk takes whatever is left. For example, chunked(16384, 1000) ends with a
        // chunk of 384 bytes.
        const std::size_t n = std::min(piece, total - sent);
        (void)std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + std::string(n, 'x') + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST(HttpServer, AnswersPipelinedRequestsInOrder) {
    ServedRoutes served;
    RawClient client(served.port);
    // Four requests arrive in one write and cover each kind of framing: no body, Content-Length,
    // chunked, and a last one asking for close.
    client.send("GET /echo/one HTTP/1.1\r\nHost: a\r\n\r\n"
                "POST /echo/two HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                "POST /echo/three HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(300, 100) + "GET /echo/four HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string out = client.read_until("four");
    // The search is anchored on the blank line before the body, so "one" is matched as the first
    // answer's body.
    const auto one = out.find("\r\n\r\none");
    const auto two = out.find("two:5");
    const auto three = out.find("three:300");
    const auto four = out.find("four");
    ASSERT_NE(four, std::string::npos) << out;
    // Answers must come back in the order the requests were sent, even though bodies were framed
    // differently.
    EXPECT_TRUE(one < two && two < three && three < four) << out;
    EXPECT_EQ(count_of(out, "HTTP/1.1 200"), 4) << out;
    // The fourth request's Connection: close must end the connection once it is answered.
    EXPECT_TRUE(client.closed_within(5s));
}

// What a test's lane handlers did, as the server ran them.
struct LaneLog {
    // Guards every field below; the hold handler also waits on changed with this mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> routed;  // by the lane function, on the network thread
    std::vector<std::string> ran;     // by the handlers, on the lanes
    // holding is set by the hold handler once it runs on lane A; release lets it return.
    bool holding = false;
    bool release = false;

    // Appends under the lock and wakes every wait_for, which rechecks its own condition.
    void note(std::vector<std::string>& list, const std::string& what) {
        std::lock_guard lock(mutex);
        list.push_back(what);
        changed.notify_all();
    }
    // Gives up after 10 s and returns false, so a test asserting on it fails rather than hangs.
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
    // release is set under the lock, so the held handler's predicate cannot miss it; the notify
    // follows once the lock is released.
    void let_go() {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
    }
};

// Handlers that may wait run on their lane's worker: a lane that waits delays neither the
// network thread nor another lane, and a priority request goes ahead of what its lane queued.
TEST(HttpServer, ALaneThatWaitsDelaysNoOtherAndAPriorityRequestGoesFirstOnIt) {
    LaneLog log;
    // Records each routing and picks the lane from the parameter's first letter: "b1" goes to B,
    // while "a0", "a1" and "a2" go to A.
    const auto laneOf = [&log](const Request& req) {
        log.note(log.routed, req.params[0]);
        return req.params[0].starts_with("b") ? std::string("B") : std::string("A");
    };
    ServedRoutes served({}, [&](Router& router) {
        // Blocks lane A's worker until let_go, which keeps every later request routed to A queued
        // behind it.
        router.add("POST", "/hold/{}", [&log](Request&, Response& res) {
            std::unique_lock lock(log.mutex);
            log.holding = true;
            log.changed.notify_all();
            log.changed.wait(lock, [&log] { return log.release; });
            res.body = "held";
        }, laneOf);
        // Both paths share one handler; only /urgent/ paths match the fixture's priority
        // predicate.
        for (const char* path : {"/lane/{}", "/urgent/{}"}) {
            router.add("POST", path, [&log](Request& req, Response& res) {
                log.note(log.ran, req.params[0]);
                res.body = "ran " + req.params[0];
            }, laneOf);
        }
    });
    // However the test ends, the held handler returns before the server stops.
    const std::unique_ptr<LaneLog, void (*)(LaneLog*)> letGo(&log, [](LaneLog* held) { held->let_go(); });
    const auto post = [](const std::string& path) {
        return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n";
    };
    // A round trip on the network thread: whatever it routed before has been handed over.
    const auto roundTrip = [&served] {
        RawClient echo(served.port);
        echo.send("GET /echo/here HTTP/1.1\r\nHost: a\r\n\r\n");
        return echo.read_until("here").find("here") != std::string::npos;
    };

    RawClient holder(served.port);
    holder.send(post("/hold/a0"));
    // Lane A is known to be busy only once the hold handler has set holding.
    ASSERT_TRUE(log.wait_for([&log] { return log.holding; }));
    RawClient queued(served.port);
    queued.send(post("/lane/a1"));
    // Two routings are a0 and a1; the round trip then shows that a1 has been handed to lane A's
    // queue.
    ASSERT_TRUE(log.wait_for([&log] { return log.routed.size() == 2; }));
    ASSERT_TRUE(roundTrip());
    RawClient urgent(served.port);
    urgent.send(post("/urgent/a2"));
    // a2 is routed only after a1 is queued, so if a2 runs first, that is down to priority and not
    // to arrival.
    ASSERT_TRUE(log.wait_for([&log] { return log.routed.size() == 3; }));
    ASSERT_TRUE(roundTrip());

    // Lane A waits; lane B and the network thread go on.
    RawClient other(served.port);
    other.send(post("/lane/b1"));
    EXPECT_NE(other.read_until("ran b1").find("ran b1"), std::string::npos);
    EXPECT_TRUE(roundTrip());
    // received() does not wait: while lane A holds, a1 must have no answer yet.
    EXPECT_EQ(queued.received().find("ran"), std::string::npos);

    log.let_go();
    EXPECT_NE(holder.read_until("held").find("held"), std::string::npos);
    EXPECT_NE(queued.read_until("ran a1").find("ran a1"), std::string::npos);
    EXPECT_NE(urgent.read_until("ran a2").find("ran a2"), std::string::npos);
    std::lock_guard lock(log.mutex);
    // b1 ran while A was held; on A, the priority a2 ran before the earlier-queued a1.
    EXPECT_EQ(log.ran, (std::vector<std::string>{"b1", "a2", "a1"}));
}

TEST(HttpServer, RefusesWhatItWillNotReadAndClosesAfterwards) {
    ServedRoutes served;
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const std::string post = "POST /echo/x HTTP/1.1\r\nHost: a\r\n";
    std::string manyHeaders = "GET /echo/x HTTP/1.1\r\n";
    // Seventy headers, more than the limit that the next test sets at exactly 64.
    for (int i = 0; i < 70; ++i) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
    // Each case is refused on its own connection: conflicting or repeated framing gives 400, an
    // unknown transfer coding 501, a content coding 415, an oversized body 413, and oversized or
    // too many headers 431. "long declared" sends no body, so the declared length alone must be
    // refused.
    const std::vector<Case> cases = {
        {"length and chunked", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(4, 4), "400"},
        {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunked(4, 4), "400"},
        {"two lengths", post + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", "400"},
        {"one length as a list", post + "Content-Length: 2, 2\r\n\r\nab", "400"},
        {"one length twice", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", "400"},
        {"chunked on HTTP/1.0", "POST /echo/x HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    chunked(4, 4), "400"},
        {"another coding", post + "Transfer-Encoding: gzip\r\n\r\nabcd", "501"},
        {"compressed", post + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", "415"},
        {"long declared", post + "Content-Length: 20000\r\n\r\n", "413"},
        {"long chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(20000, 1000), "413"},
        {"chunked in many small chunks", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(17000, 7), "413"},
        {"headers too big", "GET /echo/x HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", "431"},
        {"too many headers", manyHeaders + "\r\n", "431"},
        {"not HTTP", "HELLO THERE\r\n\r\n", "400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(served.port);
        client.send(c.request);
        const std::string out = client.read_until("\r\n\r\n");
        // The first 12 characters are "HTTP/1.1 " followed by the three-digit status.
        EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << out;
        // Every refusal must announce the close and then carry it out, since the rest of the
        // stream can no longer be framed.
        EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
        EXPECT_TRUE(client.closed_within(5s));
    }
    // A body within the cap, chunked, is read whole.
    RawClient client(served.port);
    // 16384 bytes in chunks of 1000 (sixteen full chunks and one of 384) sit exactly at the cap,
    // so the body is read whole and answered "x:16384".
    client.send(post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(16384, 1000));
    EXPECT_NE(client.read_until("x:16384").find("x:16384"), std::string::npos) << client.received();
}

TEST(HttpServer, EachLimitTakesWhatIsAtItsEdgeAndRefusesOneMore) {
    ServedRoutes served;
    const std::string post = "POST /echo/x HTTP/1.1\r\nHost: a\r\n";
    // The count includes Host, so headers(64) sends Host and 63 others.
    auto headers = [](int count) {  // Host and count - 1 others
        std::string out = "GET /echo/many HTTP/1.1\r\nHost: a\r\n";
        for (int i = 1; i < count; ++i) out += "X-" + std::to_string(i) + ": y\r\n";
        return out + "\r\n";
    };
    struct Case {
        const char* what;
        std::string request;
        const char* answer;  // the status line's start, then what the body says
    };
    const std::vector<Case> cases = {
        {"a body of exactly the cap", post + "Content-Length: 16384\r\n\r\n" + std::string(16384, 'x'),
         "HTTP/1.1 200"},
        {"a body one past the cap", post + "Content-Length: 16385\r\n\r\n" + std::string(16385, 'x'),
         "HTTP/1.1 413"},
        {"chunks one past the cap", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(16385, 1000),
         "HTTP/1.1 413"},
        {"exactly the headers allowed", headers(64), "HTTP/1.1 200"},
        {"one header more", headers(65), "HTTP/1.1 431"},
        {"chunked named in capitals", post + "Transfer-Encoding: Chunked\r\n\r\n" + chunked(5, 5),
         "HTTP/1.1 200"},
        {"gzip before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(5, 5),
         "HTTP/1.1 501"},
        {"identity content", post + "Content-Encoding: identity\r\nContent-Length: 5\r\n\r\nabcde",
         "HTTP/1.1 200"},
        {"deflated content", post + "Content-Encoding: deflate\r\nContent-Length: 5\r\n\r\nabcde",
         "HTTP/1.1 415"},
        {"gzip then identity", post + "Content-Encoding: gzip, identity\r\nContent-Length: 5\r\n\r\nabcde",
         "HTTP/1.1 415"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(served.port);
        client.send(c.request);
        const std::string out = client.read_until("\r\n\r\n");
        // Only the status line is compared, although the comment on answer also mentions a body.
        EXPECT_EQ(out.substr(0, 12), c.answer) << out;
    }
}

TEST(HttpServer, TheBodyHasItsOwnTimeFromTheHeaders) {
    ServerOptions options;
    // The header time counts from accept; the test shows that the body time counts from when the
    // headers end.
    options.headerTime = 5s;
    options.bodyTime = 8s;
    ServedRoutes served(options);
    RawClient client(served.port);
    client.send("POST /echo/x HTTP/1.1\r\nHost: a\r\n");
    served.advance(4s);
    // The interim answer shows that the server has the headers, at 4 s.
    client.send("Content-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer arrives while the clock still reads 4 s, within the 5 s header time, so
    // the body's 8 s start there.
    ASSERT_NE(client.read_until("100 Continue").find("100 Continue"), std::string::npos);
    client.send("abc");
    // The advance passes the 5 s header time, but the body time, counted from the headers, is not
    // yet spent.
    served.advance(7s);  // 11 s from accept, 7 s from the headers
    EXPECT_FALSE(client.closed_within(300ms));
    // 7 s and 2 s make 9 s from the headers, past the 8 s body time, so the connection is closed.
    served.advance(2s);  // 9 s from the headers
    EXPECT_TRUE(client.closed_within(10s));
}

TEST(HttpServer, AKeptConnectionWaitsItsIdleTimeFromTheLastAnswer) {
    ServerOptions options;
    options.headerTime = 5s;
    options.idleTime = 2s;
    ServedRoutes served(options);
    RawClient client(served.port);
    // Leaves 1 s of the header time; had the header deadline carried on after the answer, the
    // connection would close at 5 s.
    served.advance(4s);  // most of the time for the first headers
    client.send("GET /echo/kept HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(client.read_until("kept").find("kept"), std::string::npos);
    // Makes sure the server has noted the time of the answer's write before the clock moves.
    served.settle();
    served.advance(1900ms);  // 5.9 s from accept, 1.9 s from the answer
    EXPECT_FALSE(client.closed_within(300ms));
    // That makes 2.1 s since the answer, past the 2 s idle time.
    served.advance(200ms);
    EXPECT_TRUE(client.closed_within(10s));
}

TEST(HttpServer, DeadlinesRunOnTheServersClockFromAccept) {
    ServerOptions options;
    options.headerTime = 5s;
    options.bodyTime = 5s;
    options.idleTime = 5s;
    ServedRoutes served(options);

    // Three connections at three stages — an unfinished request line, a body with 3 of 10 bytes,
    // and an answered keep-alive — all opened while the clock reads 0, so all three 5 s deadlines
    // end together.
    RawClient slowHeaders(served.port);
    slowHeaders.send("GET /echo/x HT");
    RawClient slowBody(served.port);
    slowBody.send("POST /echo/x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    RawClient idle(served.port);
    idle.send("GET /echo/kept HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(idle.read_until("kept").find("kept"), std::string::npos);
    // While the clock stands, nobody is closed however long it takes.
    EXPECT_FALSE(slowHeaders.closed_within(300ms));

    // 4.9 s is short of every deadline; the 200 ms that follow cross all three at once.
    served.advance(4900ms);
    EXPECT_FALSE(slowHeaders.closed_within(100ms));
    served.advance(200ms);
    EXPECT_TRUE(slowHeaders.closed_within(10s));
    EXPECT_TRUE(slowBody.closed_within(10s));
    EXPECT_TRUE(idle.closed_within(10s));
    // Waits up to 500 × 10 ms, 5 s, for the server to drop its count of the closed connections.
    for (int i = 0; i < 500 && served.server->open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(served.server->open_connections(), 0u);
}

bool open_connections_become(ServedRoutes& served, std::size_t count) {
    // Polls with eventually's default bound until the server's count is exactly count.
    return eventually([&] { return served.server->open_connections() == count; });
}

TEST(HttpServer, CountsConnectionsPerAddressFromAcceptAndLetsAPriorityRequestPast) {
    ServerOptions options;
    options.perAddress = 3;
    ServedRoutes served(options);
    std::vector<std::unique_ptr<RawClient>> silent;
    // The second argument gives the address the server counts against; three connections that send
    // nothing still use up that address's cap of 3.
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawClient>(served.port, "127.0.0.2"));
    {
        // Not one of them has sent a byte; a fourth from the same address is one too many,
        // unless it carries a priority request: a proxy's many users share one address.
        RawClient fourth(served.port, "127.0.0.2");
        fourth.send("GET /echo/fourth HTTP/1.1\r\nHost: a\r\n\r\n");
        const std::string out = fourth.read_until("\r\n\r\n");
        EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 429") << out;
        EXPECT_NE(out.find("Retry-After: 1"), std::string::npos);
        // The body's wording names the address that was refused.
        EXPECT_NE(fourth.read_until("at once").find("too many connections from 127.0.0.2"),
                  std::string::npos);
        // A fourth connection again, but this one carries a priority request, which is answered
        // despite the cap.
        RawClient stop(served.port, "127.0.0.2");
        stop.send("POST /priority HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
        EXPECT_NE(stop.read_until("first").find("200 OK"), std::string::npos) << stop.received();
    }

    {
        RawClient other(served.port, "127.0.0.3");
        other.send("GET /echo/other HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_NE(other.read_until("other").find("200 OK"), std::string::npos);
    }
    // The refused fourth, the priority connection and other have all gone, leaving the three
    // silent ones.
    ASSERT_TRUE(open_connections_become(served, 3));
    // Closing one silent client frees a place for its address, which is then served once the count
    // has dropped to 2.
    silent.pop_back();
    ASSERT_TRUE(open_connections_become(served, 2));
    RawClient again(served.port, "127.0.0.2");
    again.send("GET /echo/again HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(again.read_until("again").find("200 OK"), std::string::npos) << again.received();
}

TEST(HttpServer, AFullServerSays503AndStillServesPriorityRequests) {
    // The oldest connection that has shown no signed-in client makes room, at whatever stage.
    const char* const oldestSends[] = {
        "GET /echo/x HT",  // waiting for its headers
        "POST /echo/x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",  // trickling a body
    };
    // The same scenario runs twice, once for each stage the oldest connection can be caught at.
    for (const char* oldestSent : oldestSends) {
        SCOPED_TRACE(oldestSent);
        ServerOptions options;
        options.connections = 2;
        options.reserve = 1;
        ServedRoutes served(options);
        RawClient first(served.port, "127.0.0.2");
        // first and second fill the two ordinary places; the reserve of 1 is not open to an
        // ordinary request.
        RawClient second(served.port, "127.0.0.2");
        first.send(oldestSent);

        RawClient ordinary(served.port);
        ordinary.send("GET /echo/ordinary HTTP/1.1\r\nHost: a\r\n\r\n");
        const std::string refused = ordinary.read_until("\r\n\r\n");
        EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
        EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos);
        ASSERT_TRUE(ordinary.closed_within(5s));

        // Taking the reserve leaves no place at all for the priority request that follows.
        RawClient holder(served.port, "127.0.0.4");  // takes the reserve and sends nothing
        // Full and beyond: the oldest connection without a whole request makes room.
        RawClient urgent(served.port);
        urgent.send("POST /priority HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
        EXPECT_NE(urgent.read_until("first").find("200 OK"), std::string::npos) << urgent.received();
        // second has sent nothing either, but first is older, so first is the one closed to make
        // room.
        EXPECT_TRUE(first.closed_within(5s));
    }
}

TEST(HttpServer, AStreamIsWrittenAsItComesAndBeatsWhenQuiet) {
    ServerOptions options;
    options.heartbeat = 15s;
    ServedRoutes served(options);
    RawClient reader(served.port);
    reader.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    // A stream's answer is framed as chunked, since its length is not known in advance.
    EXPECT_NE(reader.read_until("\r\n\r\n").find("Transfer-Encoding: chunked"), std::string::npos);
    // Polls for up to 200 × 10 ms for the server to call start, before the first push.
    for (int i = 0; i < 200 && !served.stream->started(); ++i) std::this_thread::sleep_for(10ms);
    served.stream->push("data: one\n\n");
    // "data: one\n\n" is 11 bytes, so its chunk is headed by the hex size "b".
    EXPECT_NE(reader.read_until("data: one").find("b\r\ndata: one\n\n\r\n"), std::string::npos);
    // The write deadline does not apply between writes: a quiet stream stays open, and beats.
    for (int step = 0; step < 3; ++step) {
        served.advance(9s);  // short of the write deadline, so a write still going may finish
        EXPECT_FALSE(reader.closed_within(200ms));
    }
    EXPECT_NE(reader.read_until(": beat").find(": beat"), std::string::npos) << reader.received();
    served.stream->push("data: last\n\n", true);
    // A push with end set is written as its own chunk followed by the zero-length terminator
    // chunk.
    EXPECT_NE(reader.read_until("0\r\n\r\n").find("data: last\n\n\r\n0\r\n\r\n"), std::string::npos)
        << reader.received();
    EXPECT_TRUE(reader.closed_within(5s));
}

TEST(HttpServer, AStreamBeatsOnlyAfterItWasQuietForTheHeartbeatTime) {
    ServerOptions options;
    options.heartbeat = 15s;
    // A write time far longer than any advance below, so only the heartbeat decides what is
    // written.
    options.writeTime = 60s;
    ServedRoutes served(options);
    RawClient reader(served.port);
    reader.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    for (int i = 0; i < 200 && !served.stream->started(); ++i) std::this_thread::sleep_for(10ms);
    served.stream->push("data: one\n\n");
    ASSERT_NE(reader.read_until("data: one").find("data: one"), std::string::npos);
    // The server notes when the data's write ended; the quiet time is counted from there.
    served.settle();
    served.advance(14s);
    // The 300 ms bound only gives a beat that was wrongly sent time to arrive; the count decides
    // the outcome.
    reader.read_until(": beat", 300ms);
    EXPECT_EQ(count_of(reader.received(), ": beat"), 0) << reader.received();
    // 14 s and 1 s make 15 s of quiet, the heartbeat time, so exactly one beat arrives.
    served.advance(1s);
    reader.read_until(": beat");
    EXPECT_EQ(count_of(reader.received(), ": beat"), 1) << reader.received();
    served.settle();
    // The beat was a write: the next one waits for quiet time of its own.
    served.advance(14s);
    reader.read_until("never", 300ms);
    EXPECT_EQ(count_of(reader.received(), ": beat"), 1) << reader.received();
    served.stream->push("data: two\n\n");
    reader.read_until("data: two");
    served.settle();
    // Had the quiet time been counted from the first beat, 28 s would have brought a second beat;
    // counted from the data, it is 14 s.
    served.advance(14s);  // 28 s after the first beat, 14 s after the data
    reader.read_until("never", 300ms);
    EXPECT_EQ(count_of(reader.received(), ": beat"), 1) << reader.received();
}

// Streams woken together are written a slice at a time, behind whatever else is ready: every
// one still gets each write however many share a round, and is woken again after its turn.
TEST(HttpServer, EveryStreamOfARoundIsWrittenAndWokenAgain) {
    constexpr std::size_t kReaders = 100;  // a few slices' worth
    std::mutex mutex;
    std::vector<std::shared_ptr<TestStream>> streams;
    ServerOptions options;
    // Every reader connects from the same default address, so the per-address cap is raised well
    // above the number of readers.
    options.perAddress = 2 * kReaders;
    ServedRoutes served(options, [&](Router& router) {
        // Each request gets a TestStream of its own, kept under mutex so the test can push to each
        // one.
        router.add("GET", "/many", [&](Request&, Response& res) {
            auto stream = std::make_shared<TestStream>();
            {
                std::lock_guard lock(mutex);
                streams.push_back(stream);
            }
            res.contentType = "text/event-stream";
            res.stream = std::move(stream);
        });
    });
    std::vector<std::unique_ptr<RawClient>> readers;
    for (std::size_t i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<RawClient>(served.port));
        readers.back()->send("GET /many HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    // Every stream must have been started before the first push, or a push would have no wake to
    // call.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return streams.size() == kReaders &&
               std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s->started(); });
    }));
    // Three rounds show that each stream is woken again after its turn, and not only the first
    // time.
    for (const std::string round : {"data: first round", "data: second round", "data: third round"}) {
        SCOPED_TRACE(round);
        // Every stream is pushed before any reader checks, so all of them are woken in the same
        // round.
        for (const auto& stream : streams) stream->push(round + "\n\n");
        for (std::size_t i = 0; i < kReaders; ++i) {
            // One reader left out is enough: the rest would each wait out the bound.
            ASSERT_NE(readers[i]->read_until(round).find(round), std::string::npos) << "reader " << i;
        }
    }
}

TEST(HttpRouter, AFailingHandlerIsAnAnswerNotAnEnd) {
    Router router;
    // One handler throws a std::exception and the other throws a plain int, which is not a
    // std::exception.
    router.add("GET", "/throws", [](Request&, Response&) { throw std::runtime_error("broken"); });
    router.add("GET", "/throws-anything", [](Request&, Response&) { throw 7; });
    // The refusal shapes error answers and itself throws for any message containing "anything";
    // the second answer is still expected to be a 500, with its body left unchecked.
    router.set_refusal([](int status, const std::string& message, std::string_view) {
        if (message.find("anything") != std::string::npos) throw std::logic_error("wording failed");
        Response res;
        res.status = status;
        res.body = message;
        return res;
    });
    // answer_all reads the raw text with the given limits and peer address and answers each
    // request in turn, without a socket or a server thread.
    const std::vector<Response> answers = answer_all(
        "GET /throws HTTP/1.1\r\n\r\nGET /throws-anything HTTP/1.1\r\n\r\nGET /%FF%zz HTTP/1.1\r\n\r\n",
        router, ReadLimits{}, "127.0.0.1");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 500);
    EXPECT_EQ(answers[0].body, "internal error: broken");
    EXPECT_EQ(answers[1].status, 500);
    EXPECT_EQ(answers[2].status, 404);
    // The valid escape %FF becomes a single byte, while the malformed %zz is kept as written in
    // the message.
    EXPECT_EQ(answers[2].body, "no such endpoint: GET /\xFF%zz");
}

}  // namespace
}  // namespace vesk::test
