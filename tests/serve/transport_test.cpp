// The HTTP server under the bridge, in-process, with routes of its own and a clock the tests
// move: the reading rules, pipelining, deadlines, the caps from accept and the reserve.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "raw_client.h"
#include "tools/http/request_reader.h"
#include "tools/http/server.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using namespace vesk::tool::http;

// What a stream route writes: text the test hands over, and a heartbeat.
class TestStream final : public StreamBody {
public:
    void start(std::function<void()> wake) override {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    std::string take(bool& ended) override {
        std::lock_guard lock(mutex_);
        ended = ended_;
        return std::exchange(waiting_, {});
    }
    std::string heartbeat() override { return ": beat\n"; }
    void push(const std::string& text, bool end = false) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            waiting_ += text;
            ended_ = end;
            wake = wake_;
        }
        if (wake) wake();
    }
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

struct ServedRoutes {
    std::atomic<int64_t> clockMs{0};
    Router router;
    std::shared_ptr<TestStream> stream = std::make_shared<TestStream>();
    std::unique_ptr<Server> server;
    std::thread thread;
    int port = 0;

    explicit ServedRoutes(ServerOptions options = {}) {
        router.add("GET", "/echo/{}", [](Request& req, Response& res) { res.body = req.params[0]; });
        router.add("POST", "/echo/{}", [](Request& req, Response& res) {
            res.body = req.params[0] + ":" + std::to_string(req.body.size());
        });
        router.add("POST", "/priority", [](Request&, Response& res) { res.body = "first"; });
        router.add("GET", "/stream", [this](Request&, Response& res) {
            res.contentType = "text/event-stream";
            res.stream = stream;
        });
        router.set_priority([](const Request& req) { return req.path == "/priority"; });
        options.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs.load())); };
        options.checkEvery = 10ms;
        server = std::make_unique<Server>(options, router);
        port = server->bind();
        thread = std::thread([this] { server->run(); });
    }
    ~ServedRoutes() {
        server->stop();
        thread.join();
    }
    void advance(std::chrono::milliseconds by) { clockMs += by.count(); }
};

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string chunked(std::size_t total, std::size_t piece) {
    std::string out;
    char size[16];
    for (std::size_t sent = 0; sent < total; sent += piece) {
        const std::size_t n = std::min(piece, total - sent);
        (void)std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + std::string(n, 'x') + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST(HttpServer, AnswersPipelinedRequestsInOrder) {
    ServedRoutes served;
    RawClient client(served.port);
    client.send("GET /echo/one HTTP/1.1\r\nHost: a\r\n\r\n"
                "POST /echo/two HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                "POST /echo/three HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(300, 100) + "GET /echo/four HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string out = client.read_until("four");
    const auto one = out.find("\r\n\r\none");
    const auto two = out.find("two:5");
    const auto three = out.find("three:300");
    const auto four = out.find("four");
    ASSERT_NE(four, std::string::npos) << out;
    EXPECT_TRUE(one < two && two < three && three < four) << out;
    EXPECT_EQ(count_of(out, "HTTP/1.1 200"), 4) << out;
    EXPECT_TRUE(client.closed_within(5s));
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
    for (int i = 0; i < 70; ++i) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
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
        EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << out;
        EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
        EXPECT_TRUE(client.closed_within(5s));
    }
    // A body within the cap, chunked, is read whole.
    RawClient client(served.port);
    client.send(post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(16384, 1000));
    EXPECT_NE(client.read_until("x:16384").find("x:16384"), std::string::npos) << client.received();
}

TEST(HttpServer, DeadlinesRunOnTheServersClockFromAccept) {
    ServerOptions options;
    options.headerTime = 5s;
    options.bodyTime = 5s;
    options.idleTime = 5s;
    ServedRoutes served(options);

    RawClient slowHeaders(served.port);
    slowHeaders.send("GET /echo/x HT");
    RawClient slowBody(served.port);
    slowBody.send("POST /echo/x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    RawClient idle(served.port);
    idle.send("GET /echo/kept HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(idle.read_until("kept").find("kept"), std::string::npos);
    // While the clock stands, nobody is closed however long it takes.
    EXPECT_FALSE(slowHeaders.closed_within(300ms));

    served.advance(4900ms);
    EXPECT_FALSE(slowHeaders.closed_within(100ms));
    served.advance(200ms);
    EXPECT_TRUE(slowHeaders.closed_within(10s));
    EXPECT_TRUE(slowBody.closed_within(10s));
    EXPECT_TRUE(idle.closed_within(10s));
    for (int i = 0; i < 500 && served.server->open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(served.server->open_connections(), 0u);
}

TEST(HttpServer, CountsConnectionsPerAddressFromAccept) {
    ServerOptions options;
    options.perAddress = 3;
    ServedRoutes served(options);
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawClient>(served.port, "127.0.0.2"));
    // Not one of them has sent a byte; a fourth from the same address is one too many.
    RawClient fourth(served.port, "127.0.0.2");
    const std::string out = fourth.read_until("\r\n\r\n");
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 429") << out;
    EXPECT_NE(out.find("Retry-After: 1"), std::string::npos);
    EXPECT_NE(out.find("too many connections from 127.0.0.2"), std::string::npos);

    RawClient other(served.port, "127.0.0.3");
    other.send("GET /echo/other HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(other.read_until("other").find("200 OK"), std::string::npos);
    silent.pop_back();
    RawClient again(served.port, "127.0.0.2");
    again.send("GET /echo/again HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(again.read_until("again").find("200 OK"), std::string::npos) << again.received();
}

TEST(HttpServer, AFullServerSays503AndStillServesPriorityRequests) {
    ServerOptions options;
    options.connections = 2;
    options.reserve = 1;
    ServedRoutes served(options);
    RawClient first(served.port, "127.0.0.2");
    RawClient second(served.port, "127.0.0.2");
    first.send("GET /echo/x HT");  // waiting for its headers, the oldest

    RawClient ordinary(served.port);
    ordinary.send("GET /echo/ordinary HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string refused = ordinary.read_until("\r\n\r\n");
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
    EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos);
    ASSERT_TRUE(ordinary.closed_within(5s));

    RawClient holder(served.port, "127.0.0.4");  // takes the reserve and sends nothing
    // Full and beyond: the connection waiting longest for its headers makes room.
    RawClient urgent(served.port);
    urgent.send("POST /priority HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(urgent.read_until("first").find("200 OK"), std::string::npos) << urgent.received();
    EXPECT_TRUE(first.closed_within(5s));
}

TEST(HttpServer, AStreamIsWrittenAsItComesAndBeatsWhenQuiet) {
    ServerOptions options;
    options.heartbeat = 15s;
    ServedRoutes served(options);
    RawClient reader(served.port);
    reader.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(reader.read_until("\r\n\r\n").find("Transfer-Encoding: chunked"), std::string::npos);
    for (int i = 0; i < 200 && !served.stream->started(); ++i) std::this_thread::sleep_for(10ms);
    served.stream->push("data: one\n\n");
    EXPECT_NE(reader.read_until("data: one").find("b\r\ndata: one\n\n\r\n"), std::string::npos);
    // The write deadline does not apply between writes: a quiet stream stays open, and beats.
    for (int step = 0; step < 3; ++step) {
        served.advance(9s);  // short of the write deadline, so a write still going may finish
        EXPECT_FALSE(reader.closed_within(200ms));
    }
    EXPECT_NE(reader.read_until(": beat").find(": beat"), std::string::npos) << reader.received();
    served.stream->push("data: last\n\n", true);
    EXPECT_NE(reader.read_until("0\r\n\r\n").find("data: last\n\n\r\n0\r\n\r\n"), std::string::npos)
        << reader.received();
    EXPECT_TRUE(reader.closed_within(5s));
}

TEST(HttpRouter, AFailingHandlerIsAnAnswerNotAnEnd) {
    Router router;
    router.add("GET", "/throws", [](Request&, Response&) { throw std::runtime_error("broken"); });
    router.add("GET", "/throws-anything", [](Request&, Response&) { throw 7; });
    router.set_refusal([](int status, const std::string& message, std::string_view) {
        if (message.find("anything") != std::string::npos) throw std::logic_error("wording failed");
        Response res;
        res.status = status;
        res.body = message;
        return res;
    });
    const std::vector<Response> answers = answer_all(
        "GET /throws HTTP/1.1\r\n\r\nGET /throws-anything HTTP/1.1\r\n\r\nGET /%FF%zz HTTP/1.1\r\n\r\n",
        router, ReadLimits{}, "127.0.0.1");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 500);
    EXPECT_EQ(answers[0].body, "internal error: broken");
    EXPECT_EQ(answers[1].status, 500);
    EXPECT_EQ(answers[2].status, 404);
    EXPECT_EQ(answers[2].body, "no such endpoint: GET /\xFF%zz");
}

}  // namespace
}  // namespace vesk::test
