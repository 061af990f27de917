/*
 * Serves HTTP/1.1 over Boost.Asio and Beast on one io_context driven by the thread that calls run,
 * so the connection list and per-address counts are touched from that thread. Impl accepts sockets
 * and screens each against the per-address and total limits. It then hands each one to a
 * Connection that owns the socket and stays alive through the shared pointers its pending handlers
 * capture. A Connection moves through phases, each with a deadline that a periodic check enforces;
 * answers come from the Router, and streamed answers go out chunked as the StreamBody signals new
 * text.
 */
#include "tools/serve/http/server.h"

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <list>
#include <map>
#include <mutex>
#include <optional>

namespace vesk::tool::serve::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Deadline that never expires: set between writes of a stream, which check keeps alive with
// heartbeats instead of timing out.
constexpr SteadyTime kNever = SteadyTime::max();
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kStreamScratch = 512;
constexpr std::chrono::milliseconds kLingerTime{1000};
// At most 1 MiB is read away while lingering before the socket is closed anyway.
constexpr std::size_t kMostDrained = std::size_t{1} << 20;

// Lets threads outside the server wake a connection for as long as the server is there.
struct Waker {
    std::mutex mutex;
    // Set to io_ by Impl and cleared under mutex as Impl is destroyed; stream callbacks hold the
    // Waker by shared pointer, so it outlives Impl.
    asio::io_context* io = nullptr;
};

std::string address_of(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    // An IPv4 client reached through an IPv6 socket is counted under its plain IPv4 form, so
    // perAddress_ has one key per client either way.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

std::string chunk_of(const std::string& text) {
    char size[24];
    // Chunk framing: size in hex, CRLF, the text, CRLF; 300 bytes of text give a size line of 12c.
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

class Server::Impl {
public:
    Impl(ServerOptions options, const Router& router, std::atomic<std::size_t>& open)
        : options_(std::move(options)), router_(router), open_(open) {
        waker_->io = &io_;
    }
    ~Impl() {
        // Cleared under the Waker's mutex, so a stream callback on another thread either posts
        // before this or finds null and does nothing.
        std::lock_guard lock(waker_->mutex);
        waker_->io = nullptr;
    }

    SteadyTime now() const { return options_.now ? options_.now() : std::chrono::steady_clock::now(); }
    void accept();
    void check();
    void close_all();
    void admit(tcp::socket socket);
    void refuse_at_once(tcp::socket& socket, int status, const std::string& message);

    ServerOptions options_;
    const Router& router_;
    std::atomic<std::size_t>& open_;
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    // Oldest first. Declared before the io context: connections leave it as the context ends.
    std::list<Connection*> connections_;
    std::map<std::string, unsigned> perAddress_;
    asio::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    asio::steady_timer checker_{io_};
    asio::steady_timer acceptPause_{io_};
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Each Connection counts itself into perAddress_, open_ and connections_ here and out again in
    // the destructor, which runs when the last handler holding it is gone. The buffer's argument
    // is its maximum size: headers, body and 4096 bytes of slack.
    Connection(Server::Impl& server, tcp::socket socket, std::string remote, bool reserved)
        : server_(server), socket_(std::move(socket)),
          buffer_(server.options_.limits.headerBytes + server.options_.limits.bodyBytes + 4096),
          remote_(std::move(remote)), reserved_(reserved) {
        ++server_.perAddress_[remote_];
        ++server_.open_;
        place_ = server_.connections_.insert(server_.connections_.end(), this);
    }
    ~Connection() {
        server_.connections_.erase(place_);
        --server_.open_;
        const auto found = server_.perAddress_.find(remote_);
        if (found != server_.perAddress_.end() && --found->second == 0) {
            server_.perAddress_.erase(found);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() { read_header(server_.options_.headerTime); }

    // Waiting for a request's headers: the first to go when the server is full.
    bool waiting_for_headers() const { return phase_ == Phase::Headers; }

    void check(SteadyTime now) {
        // Called on each pass of Impl::check: a passed deadline closes, and a stream with no write
        // in flight and none for heartbeat long gets a heartbeat chunk.
        if (phase_ == Phase::Closed) return;
        if (now >= deadline_) {
            close();
            return;
        }
        if (phase_ == Phase::Streaming && !writing_ && stream_ &&
            now - lastWrite_ >= server_.options_.heartbeat) {
            write_chunk(stream_->heartbeat());
        }
    }

    void close() {
        // Closing the socket cancels pending reads and writes; their handlers see Closed, return
        // and drop their references, so the object is destroyed afterwards, not here.
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        stream_.reset();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    enum class Phase { Headers, Body, Handling, Writing, Streaming, Lingering, Closed };

    SteadyTime after(std::chrono::milliseconds allowed) const { return server_.now() + allowed; }

    void read_header(std::chrono::milliseconds allowed) {
        phase_ = Phase::Headers;
        deadline_ = after(allowed);
        // A fresh parser for every request, given the configured limits before reading starts.
        parser_.emplace();
        prepare(*parser_, server_.options_.limits);
        bhttp::async_read_header(socket_, buffer_, *parser_,
                                 [self = shared_from_this()](error_code error, std::size_t) {
                                     self->on_header(error);
                                 });
    }

    void on_header(error_code error) {
        if (phase_ == Phase::Closed) return;
        if (error) return read_failed(error);
        if (const auto refusal = screen_header(*parser_, server_.options_.limits)) {
            return refuse(*refusal);
        }
        phase_ = Phase::Body;
        deadline_ = after(server_.options_.bodyTime);
        // 100 Continue is written only when the client asks for it and the body is still to come;
        // a request with its body already read goes straight on.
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
        parser_.reset();
        // A connection admitted into the reserve serves only the router's priority requests;
        // anything else gets 503 with Retry-After, and the connection then lingers and closes.
        if (reserved_ && !server_.router_.priority(request)) {
            Response busy = server_.router_.refuse(
                503, "the bridge is serving as many connections as it can; try again");
            busy.set_header("Retry-After", "1");
            return send(busy, false, false);
        }
        // HEAD gets headers only and is never streamed, even when the handler returns a stream.
        const bool headOnly = request.method == "HEAD";
        Response response = server_.router_.handle(request);
        if (response.stream && !headOnly) return start_stream(std::move(response));
        // The connection stays open only if the client allows it and the response neither asks to
        // close nor carries a stream.
        send(response, keepAlive && !response.close && !response.stream, headOnly);
    }

    void read_failed(error_code error) {
        // A peer that left or closed mid-message is closed quietly; any other read error is
        // answered with the refusal that refusal_for picks.
        const bool gone = error == bhttp::error::end_of_stream || error == asio::error::eof ||
                          error == asio::error::operation_aborted ||
                          error == asio::error::connection_reset || error == bhttp::error::partial_message;
        if (gone) return close();
        refuse(refusal_for(error, server_.options_.limits));
    }

    void refuse(const Refusal& refusal) {
        send(server_.router_.refuse(refusal.status, refusal.message), false, false);
    }

    void send(const Response& response, bool keepAlive, bool headOnly) {
        phase_ = Phase::Writing;
        deadline_ = after(server_.options_.writeTime);
        out_ = wire_form(response, server_.options_.commonHeaders, keepAlive, headOnly);
        writing_ = true;
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this(), keepAlive](error_code error, std::size_t) {
                              self->writing_ = false;
                              self->out_.clear();
                              // The reply's memory is released, so a large answer is not held by
                              // an idle keep-alive connection.
                              self->out_.shrink_to_fit();
                              if (self->phase_ == Phase::Closed) return;
                              if (error) return self->close();
                              if (!keepAlive) return self->linger();
                              self->read_header(self->server_.options_.idleTime);
                          });
    }

    // After the last answer: what the client still sends is read away for a moment before the
    // socket closes, since closing with unread bytes resets the connection and the client may
    // lose the answer with it.
    void linger() {
        phase_ = Phase::Lingering;
        deadline_ = after(kLingerTime);
        error_code ignored;
        // Half-closing tells the client the answer is complete while its remaining bytes are still
        // read.
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        drain();
    }

    void drain() {
        socket_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](error_code error, std::size_t got) {
                                    if (self->phase_ == Phase::Closed) return;
                                    self->drained_ += got;
                                    // Ends on the client's close (an error such as eof), the
                                    // linger deadline, or past kMostDrained bytes.
                                    if (error || self->drained_ > kMostDrained) return self->close();
                                    self->drain();
                                });
    }

    void start_stream(Response response) {
        stream_ = std::move(response.stream);
        response.stream = nullptr;
        // Built as for HEAD, so only the status line and headers go out first.
        out_ = wire_form(response, server_.options_.commonHeaders, false, true);
        // wire_form wrote Content-Length for a bodyless answer: a stream is chunked instead.
        const std::string length = "Content-Length: 0\r\n";
        if (const auto at = out_.find(length); at != std::string::npos) {
            out_.replace(at, length.size(), "Transfer-Encoding: chunked\r\n");
        }
        phase_ = Phase::Streaming;
        write_raw();
        // A read stays pending alongside the writes, so a client that goes away closes the stream
        // at once.
        watch_reader();
        // pending coalesces notifications: while one pump is posted and not yet run, further calls
        // from the stream post nothing. It is cleared before pump runs, so text that arrives
        // during pump is signalled again.
        auto pending = std::make_shared<std::atomic<bool>>(false);
        // The callback may run on the stream's own thread; it holds only a weak pointer, so it
        // never keeps the connection alive.
        stream_->start([waker = server_.waker_, weak = weak_from_this(), pending] {
            if (pending->exchange(true)) return;
            std::lock_guard lock(waker->mutex);
            if (waker->io == nullptr) return;
            asio::post(*waker->io, [weak, pending] {
                pending->store(false);
                if (auto self = weak.lock()) self->pump();
            });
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
        // Nothing is taken while a write is in flight; the write's completion calls pump again, so
        // text queued meanwhile goes out next.
        if (phase_ != Phase::Streaming || writing_ || !stream_) return;
        bool ended = false;
        std::string text = stream_->take(ended);
        if (ended) {
            // The last text and the terminating zero-size chunk go in one write: text ab gives 2,
            // CRLF, ab, CRLF, then 0 and two CRLFs.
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
        // A write must finish within writeTime; once it is done the deadline returns to kNever,
        // and lastWrite_ times the next heartbeat.
        deadline_ = after(server_.options_.writeTime);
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
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::string remote_;
    bool reserved_;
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
};

void Server::Impl::accept() {
    acceptor_.async_accept([this](error_code error, tcp::socket socket) {
        if (!acceptor_.is_open()) return;
        if (!error) {
            admit(std::move(socket));
            return accept();
        }
        // Out of descriptors, most likely: try again in a moment instead of spinning.
        acceptPause_.expires_after(kAcceptPause);
        acceptPause_.async_wait([this](error_code cancelled) {
            if (!cancelled) accept();
        });
    });
}

void Server::Impl::admit(tcp::socket socket) {
    error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    // A socket whose peer can't be read is dropped, closing as it goes out of scope.
    if (error) return;
    socket.set_option(tcp::no_delay(true), error);
    const std::string remote = address_of(peer);
    const auto found = perAddress_.find(remote);
    // At the per-address limit the new socket is refused with 429 before any connection object
    // exists.
    if (found != perAddress_.end() && found->second >= options_.perAddress) {
        return refuse_at_once(socket, 429,
                              "too many connections from " + remote + " (at most " +
                                  std::to_string(options_.perAddress) + " at once)");
    }
    // The limit is connections plus reserve. When it is reached, the oldest connection still
    // waiting for headers is evicted, or else the new one is refused with 503.
    if (open_.load() >= std::size_t{options_.connections} + options_.reserve) {
        // The oldest connection that has not yet sent its headers makes room.
        Connection* oldest = nullptr;
        for (Connection* connection : connections_) {
            if (connection->waiting_for_headers()) {
                oldest = connection;
                break;
            }
        }
        if (oldest == nullptr) {
            return refuse_at_once(socket, 503, "the bridge is serving as many connections as it can");
        }
        // The closed connection leaves open_ only when its pending handlers have run, so the
        // newcomer is counted on top of it until then.
        oldest->close();
    }
    // Beyond connections but within the reserve the connection is reserved: with connections 100
    // and reserve 4, the 101st to 104th open ones are.
    const bool reserved = open_.load() >= options_.connections;
    // The new connection's first read captures the shared pointer, so dropping this temporary does
    // not end it.
    std::make_shared<Connection>(*this, std::move(socket), remote, reserved)->start();
}

void Server::Impl::refuse_at_once(tcp::socket& socket, int status, const std::string& message) {
    Response response = router_.refuse(status, message);
    response.set_header("Retry-After", "1");
    const std::string bytes = wire_form(response, options_.commonHeaders, false, false);
    error_code ignored;
    // Non-blocking, so refusing never stalls the single io thread; the write and the read each
    // take only what is ready at once.
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(bytes), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // What the client sent already is read away, so that closing does not reset the answer.
    std::array<char, 4096> drain{};
    socket.read_some(asio::buffer(drain), ignored);
    socket.close(ignored);
}

void Server::Impl::check() {
    const SteadyTime now = this->now();
    // Deadlines are enforced only on these passes, so one can overrun by up to checkEvery.
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection* connection = *it++;
        connection->check(now);
    }
    checker_.expires_after(options_.checkEvery);
    checker_.async_wait([this](error_code cancelled) {
        if (!cancelled) check();
    });
}

void Server::Impl::close_all() {
    error_code ignored;
    acceptor_.close(ignored);
    checker_.cancel();
    acceptPause_.cancel();
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection* connection = *it++;
        connection->close();
    }
}

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router, open_)) {}

Server::~Server() = default;

// Returns the port actually bound, which matters when the configured port is 0, or -1 with error_
// set; the descriptor limit is raised first.
int Server::bind() {
    raise_descriptor_limit();
    error_code error;
    const asio::ip::address address = asio::ip::make_address(impl_->options_.host, error);
    if (error) {
        error_ = "not an address: " + impl_->options_.host;
        return -1;
    }
    const tcp::endpoint endpoint(address, impl_->options_.port);
    auto& acceptor = impl_->acceptor_;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    const tcp::endpoint bound = error ? tcp::endpoint() : acceptor.local_endpoint(error);
    if (error) {
        error_ = error.message();
        return -1;
    }
    return bound.port();
}

void Server::run() {
    impl_->accept();
    impl_->check();
    impl_->io_.run();
}

void Server::stop() {
    // Callable from any thread: the shutdown is posted so that close_all runs on the io thread,
    // which owns the connection list.
    asio::post(impl_->io_, [impl = impl_.get()] {
        impl->close_all();
        impl->io_.stop();
    });
}

}  // namespace vesk::tool::serve::http
