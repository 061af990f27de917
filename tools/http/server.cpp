#include "tools/http/server.h"

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tools/http/lanes.h"

namespace vesk::tool::http {

class Connection;

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr SteadyTime kNever = SteadyTime::max();
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kStreamScratch = 512;
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kMostDrained = std::size_t{1} << 20;
constexpr int kStreamSendBuffer = 64 * 1024;

// Streams woken at once are written this many at a time, each slice queued behind what else
// is ready (a stop's request among it), so that no round of writes holds a request back.
constexpr std::size_t kStreamsASlice = 32;

// Lets threads outside the server wake a connection for as long as the server is there.
struct Waker {
    std::mutex mutex;
    asio::io_context* io = nullptr;
    // Streams with something to write, in the order they were woken, and whether a slice of
    // them is queued on the network thread.
    std::deque<std::weak_ptr<Connection>> woken;
    bool slicing = false;
};

std::string address_of(const Tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

std::string chunk_of(const std::string& text) {
    char size[24];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return std::string(size, static_cast<std::size_t>(length)) + text + "\r\n";
}

// More descriptors than the default 1024 soft limit: each connection holds one.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

class Connection;

// Where a connection was let in: within the shared room, or beyond it (the reserve past the
// total, or past its address's cap), where it may carry a priority request (a signed-in stop)
// and nothing else: a proxy's many users share one address.
enum class Room { Shared, Reserve, BeyondAddress };

class Server::Impl {
public:
    Impl(ServerOptions given, const Router& routes, std::atomic<std::size_t>& openTotal)
        : options(std::move(given)), router(routes), openCount(openTotal) {
        waker->io = &io;
    }
    ~Impl() {
        lanes.stop();
        std::lock_guard lock(waker->mutex);
        waker->io = nullptr;
    }

    SteadyTime now() const { return options.clock->now(); }
    // Network thread: writes the next slice of woken streams, and queues the rest behind
    // whatever is ready by then.
    static void write_streams(const std::shared_ptr<Waker>& waker);
    void accept();
    void check();
    void close_all();
    void admit(Tcp::socket socket);
    Connection* evictable(bool onlyBeyondCap) const;
    void refuse_at_once(Tcp::socket& socket, int status, const std::string& message);

    ServerOptions options;
    const Router& router;
    std::atomic<std::size_t>& openCount;
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    // Oldest first. Declared before the io context: connections leave it as the context ends.
    std::list<Connection*> connections;
    std::map<std::string, unsigned> perAddress;
    asio::io_context io{1};
    Tcp::acceptor acceptor{io};
    asio::steady_timer checker{io};
    asio::steady_timer acceptPause{io};
    Lanes lanes;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& server, Tcp::socket socket, std::string remote, Room room)
        : server_(server), socket_(std::move(socket)),
          buffer_(server.options.limits.headerBytes + server.options.limits.bodyBytes + 4096),
          remote_(std::move(remote)), room_(room) {
        ++server_.perAddress[remote_];
        ++server_.openCount;
        place_ = server_.connections.insert(server_.connections.end(), this);
    }
    ~Connection() {
        server_.connections.erase(place_);
        --server_.openCount;
        const auto found = server_.perAddress.find(remote_);
        if (found != server_.perAddress.end() && --found->second == 0) {
            server_.perAddress.erase(found);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() { read_header(server_.options.headerTime); }

    // Nothing it sent has yet shown a signed-in client (it waits for headers or a body, or
    // closes): one of these goes when the server is full, whatever stage it is at.
    bool evictable() const {
        return phase_ == Phase::Headers || phase_ == Phase::Body || phase_ == Phase::Lingering;
    }
    bool beyond_its_address() const { return room_ == Room::BeyondAddress; }

    // Its turn in a slice of woken streams.
    void woken() {
        wakePending_->store(false);
        pump();
    }

    void check(SteadyTime now) {
        if (phase_ == Phase::Closed) return;
        if (now >= deadline_) {
            close();
            return;
        }
        if (phase_ == Phase::Streaming && !writing_ && stream_ &&
            now - lastWrite_ >= server_.options.heartbeat) {
            write_chunk(stream_->heartbeat());
        }
    }

    void close() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        stream_.reset();
        error_code ignored;
        socket_.shutdown(Tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    enum class Phase { Headers, Body, Handling, Writing, Streaming, Lingering, Closed };

    SteadyTime after(std::chrono::milliseconds allowed) const { return server_.now() + allowed; }

    void read_header(std::chrono::milliseconds allowed) {
        phase_ = Phase::Headers;
        deadline_ = after(allowed);
        parser_.emplace();
        prepare(*parser_, server_.options.limits);
        bhttp::async_read_header(socket_, buffer_, *parser_,
                                 [self = shared_from_this()](error_code error, std::size_t) {
                                     self->on_header(error);
                                 });
    }

    void on_header(error_code error) {
        if (phase_ == Phase::Closed) return;
        if (error) return read_failed(error);
        if (const auto refusal = screen_header(*parser_, server_.options.limits)) {
            return refuse(*refusal);
        }
        phase_ = Phase::Body;
        deadline_ = after(server_.options.bodyTime);
        if (boost::beast::iequals(parser_->get()[bhttp::field::expect], "100-continue") &&
            !parser_->is_done()) {
            writing_ = true;
            asio::async_write(socket_, asio::buffer(kContinue),
                              [self = shared_from_this()](error_code failed, std::size_t) {
                                  self->writing_ = false;
                                  if (self->phase_ == Phase::Closed) return;
                                  if (failed) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        bhttp::async_read(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code error, std::size_t) {
                              self->on_body(error);
                          });
    }

    void on_body(error_code error) {
        if (phase_ == Phase::Closed) return;
        if (error) return read_failed(error);
        phase_ = Phase::Handling;
        const bool keepAlive = parser_->keep_alive();
        Request request = to_request(*parser_, remote_);
        request.remote = forwarded_client(request, server_.options.trustedProxies);
        parser_.reset();
        if (room_ != Room::Shared && !server_.router.priority(request)) {
            return refuse_beyond_room(request.path);
        }
        const bool headOnly = request.method == "HEAD";
        Router::Routed routed = server_.router.route(request);
        if (routed.answer) return answer(std::move(*routed.answer), keepAlive, headOnly);
        if (routed.lane.empty()) {
            return answer(server_.router.run(*routed.handler, request), keepAlive, headOnly);
        }
        hand_to_lane(routed, std::move(request), keepAlive, headOnly);
    }

    // The handler runs on its lane's worker; its answer, and this connection with it, come
    // back to the network thread, where alone a connection is touched or let go.
    void hand_to_lane(const Router::Routed& routed, Request request, bool keepAlive, bool headOnly) {
        deadline_ = kNever;  // the lane's work is bounded by what it waits on, not by the client
        const bool urgent = room_ != Room::Shared || server_.router.priority(request);
        server_.lanes.post(
            routed.lane, urgent,
            [self = shared_from_this(), handler = routed.handler, request = std::move(request),
             waker = server_.waker, keepAlive, headOnly]() mutable {
                auto response = std::make_shared<Response>(self->server_.router.run(*handler, request));
                std::lock_guard lock(waker->mutex);
                // The server stops its lanes before it lets its context go.
                if (waker->io == nullptr) return;
                asio::post(*waker->io, [self = std::move(self), response, keepAlive, headOnly] {
                    self->answer(std::move(*response), keepAlive, headOnly);
                });
            });
    }

    void answer(Response response, bool keepAlive, bool headOnly) {
        if (phase_ == Phase::Closed) return;
        if (response.stream && !headOnly) return start_stream(std::move(response));
        send(response, keepAlive && !response.close && !response.stream, headOnly);
    }

    // A connection let in beyond the shared room carries a priority request or nothing.
    void refuse_beyond_room(const std::string& path) {
        Response busy =
            room_ == Room::BeyondAddress
                ? server_.router.refuse(429, "too many connections from " + remote_ + " (at most " +
                                                 std::to_string(server_.options.perAddress) +
                                                 " at once)", path)
                : server_.router.refuse(
                      503, "the bridge is serving as many connections as it can; try again", path);
        busy.set_header("Retry-After", "1");
        send(busy, false, false);
    }

    void read_failed(error_code error) {
        const bool gone = error == bhttp::error::end_of_stream || error == asio::error::eof ||
                          error == asio::error::operation_aborted ||
                          error == asio::error::connection_reset || error == bhttp::error::partial_message;
        if (gone) return close();
        refuse(refusal_for(error, server_.options.limits));
    }

    void refuse(const Refusal& refusal) {
        const std::string path = parser_ ? path_read(*parser_) : std::string();
        send(server_.router.refuse(refusal.status, refusal.message, path), false, false);
    }

    void send(const Response& response, bool keepAlive, bool headOnly) {
        phase_ = Phase::Writing;
        deadline_ = after(server_.options.writeTime);
        out_ = wire_form(response, server_.options.commonHeaders, keepAlive, headOnly);
        writing_ = true;
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this(), keepAlive](error_code error, std::size_t) {
                              self->writing_ = false;
                              self->out_.clear();
                              self->out_.shrink_to_fit();
                              if (self->phase_ == Phase::Closed) return;
                              if (error) return self->close();
                              if (!keepAlive) return self->linger();
                              self->read_header(self->server_.options.idleTime);
                          });
    }

    // After the last answer: what the client still sends is read away for a moment before the
    // socket closes, since closing with unread bytes resets the connection and the client may
    // lose the answer with it.
    void linger() {
        phase_ = Phase::Lingering;
        deadline_ = after(kLingerTime);
        error_code ignored;
        socket_.shutdown(Tcp::socket::shutdown_send, ignored);
        drain();
    }

    void drain() {
        socket_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](error_code error, std::size_t got) {
                                    if (self->phase_ == Phase::Closed) return;
                                    self->drained_ += got;
                                    if (error || self->drained_ > kMostDrained) return self->close();
                                    self->drain();
                                });
    }

    void start_stream(Response response) {
        stream_ = std::move(response.stream);
        response.stream = nullptr;
        out_ = wire_form(response, server_.options.commonHeaders, false, true);
        // wire_form wrote Content-Length for a bodyless answer: a stream is chunked instead.
        const std::string length = "Content-Length: 0\r\n";
        if (const auto at = out_.find(length); at != std::string::npos) {
            out_.replace(at, length.size(), "Transfer-Encoding: chunked\r\n");
        }
        phase_ = Phase::Streaming;
        // A reader that stops reading stalls the writes within this much, and the write
        // deadline then closes it, instead of the kernel queueing megabytes for it.
        error_code ignored;
        socket_.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
        write_raw();
        watch_reader();
        stream_->start([waker = server_.waker, weak = weak_from_this(), pending = wakePending_] {
            if (pending->exchange(true)) return;
            std::lock_guard lock(waker->mutex);
            if (waker->io == nullptr) return;
            waker->woken.push_back(weak);
            if (std::exchange(waker->slicing, true)) return;
            asio::post(*waker->io, [waker] { Server::Impl::write_streams(waker); });
        });
    }


    // A stream's reader sends nothing more; reading finds out at once when it goes.
    void watch_reader() {
        socket_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](error_code error, std::size_t) {
                                    if (self->phase_ == Phase::Closed) return;
                                    if (error) return self->close();
                                    self->watch_reader();
                                });
    }

    void pump() {
        if (phase_ != Phase::Streaming || writing_ || !stream_) return;
        bool ended = false;
        std::string text = stream_->take(ended);
        if (ended) {
            out_ = (text.empty() ? std::string() : chunk_of(text)) + "0\r\n\r\n";
            streamEnded_ = true;
            return write_raw();
        }
        if (!text.empty()) write_chunk(text);
    }

    void write_chunk(const std::string& text) {
        out_ = chunk_of(text);
        write_raw();
    }

    void write_raw() {
        writing_ = true;
        deadline_ = after(server_.options.writeTime);
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](error_code error, std::size_t) {
                              self->writing_ = false;
                              self->out_.clear();
                              if (self->phase_ == Phase::Closed) return;
                              if (error) return self->close();
                              if (self->streamEnded_) return self->linger();
                              self->deadline_ = kNever;
                              self->lastWrite_ = self->server_.now();
                              self->pump();
                          });
    }

    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

    Server::Impl& server_;
    Tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::string remote_;
    Room room_;
    Phase phase_ = Phase::Headers;
    SteadyTime deadline_ = kNever;
    SteadyTime lastWrite_{};
    std::string out_;
    bool writing_ = false;
    std::shared_ptr<StreamBody> stream_;
    bool streamEnded_ = false;
    std::array<char, kStreamScratch> scratch_{};
    std::size_t drained_ = 0;
    std::list<Connection*>::iterator place_;
    // Woken and not yet written to: a stream waits in the woken list once.
    std::shared_ptr<std::atomic<bool>> wakePending_ = std::make_shared<std::atomic<bool>>(false);
};

void Server::Impl::write_streams(const std::shared_ptr<Waker>& waker) {
    std::vector<std::weak_ptr<Connection>> slice;
    {
        std::lock_guard lock(waker->mutex);
        const auto end = waker->woken.begin() +
                         static_cast<std::ptrdiff_t>(std::min(waker->woken.size(), kStreamsASlice));
        slice.assign(std::make_move_iterator(waker->woken.begin()), std::make_move_iterator(end));
        waker->woken.erase(waker->woken.begin(), end);
        waker->slicing = !waker->woken.empty() && waker->io != nullptr;
        if (waker->slicing) asio::post(*waker->io, [waker] { write_streams(waker); });
    }
    for (const std::weak_ptr<Connection>& weak : slice) {
        if (auto connection = weak.lock()) connection->woken();
    }
}

void Server::Impl::accept() {
    acceptor.async_accept([this](error_code error, Tcp::socket socket) {
        if (!acceptor.is_open()) return;
        if (!error) {
            admit(std::move(socket));
            return accept();
        }
        // Out of descriptors, most likely: try again in a moment instead of spinning.
        acceptPause.expires_after(kAcceptPause);
        acceptPause.async_wait([this](error_code cancelled) {
            if (!cancelled) accept();
        });
    });
}

void Server::Impl::admit(Tcp::socket socket) {
    error_code error;
    const Tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return;
    socket.set_option(Tcp::no_delay(true), error);
    const std::string remote = address_of(peer);
    const auto found = perAddress.find(remote);
    const bool beyondAddress = found != perAddress.end() && found->second >= options.perAddress;
    // A closed connection counts until its last handler has run.
    std::size_t open = openCount.load();
    // One let in past its address's cap holds room only while nobody else needs it.
    if (open >= options.connections) {
        if (Connection* spare = evictable(true)) {
            spare->close();
            --open;
        }
    }
    if (open >= std::size_t{options.connections} + options.reserve) {
        Connection* evicted = evictable(false);
        if (evicted == nullptr) {
            return refuse_at_once(socket, 503, "the bridge is serving as many connections as it can");
        }
        evicted->close();
        --open;
    }
    Room room = open >= options.connections ? Room::Reserve : Room::Shared;
    if (beyondAddress) room = Room::BeyondAddress;
    std::make_shared<Connection>(*this, std::move(socket), remote, room)->start();
}

// The oldest connection that has shown no signed-in client yet, of those past their address's
// cap or (onlyBeyondCap false) of all.
Connection* Server::Impl::evictable(bool onlyBeyondCap) const {
    for (Connection* connection : connections) {
        if (connection->evictable() && (!onlyBeyondCap || connection->beyond_its_address())) {
            return connection;
        }
    }
    return nullptr;
}

void Server::Impl::refuse_at_once(Tcp::socket& socket, int status, const std::string& message) {
    Response response = router.refuse(status, message);
    response.set_header("Retry-After", "1");
    const std::string bytes = wire_form(response, options.commonHeaders, false, false);
    error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(bytes), ignored);
    socket.shutdown(Tcp::socket::shutdown_send, ignored);
    // What the client sent already is read away, so that closing does not reset the answer.
    std::array<char, 4096> drain{};
    socket.read_some(asio::buffer(drain), ignored);
    socket.close(ignored);
}

void Server::Impl::check() {
    const SteadyTime now = this->now();
    for (auto it = connections.begin(); it != connections.end();) {
        Connection* connection = *it++;
        connection->check(now);
    }
    checker.expires_after(options.checkEvery);
    checker.async_wait([this](error_code cancelled) {
        if (!cancelled) check();
    });
}

void Server::Impl::close_all() {
    error_code ignored;
    acceptor.close(ignored);
    checker.cancel();
    acceptPause.cancel();
    for (auto it = connections.begin(); it != connections.end();) {
        Connection* connection = *it++;
        connection->close();
    }
}

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router, open_)) {}

Server::~Server() = default;

int Server::bind() {
    raise_descriptor_limit();
    error_code error;
    const asio::ip::address address = asio::ip::make_address(impl_->options.host, error);
    if (error) {
        error_ = "not an address: " + impl_->options.host;
        return -1;
    }
    const Tcp::endpoint endpoint(address, impl_->options.port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(Tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    const Tcp::endpoint bound = error ? Tcp::endpoint() : acceptor.local_endpoint(error);
    if (error) {
        error_ = error.message();
        return -1;
    }
    return bound.port();
}

void Server::run() {
    impl_->accept();
    impl_->check();
    impl_->io.run();
    // What the lanes still hold lets its connections go here, on the thread that served them.
    impl_->lanes.stop();
}

void Server::stop() {
    asio::post(impl_->io, [impl = impl_.get()] {
        impl->close_all();
        impl->io.stop();
    });
}

}  // namespace vesk::tool::http
