// A small blocking HTTP/1.1 client for the tests, on Boost.Beast: one request at a time, a new
// connection for each unless kept alive, every wait bounded.
#ifndef VESK_TESTS_SERVE_HTTP_CLIENT_H
#define VESK_TESTS_SERVE_HTTP_CLIENT_H

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test::http_client {

using Headers = std::multimap<std::string, std::string>;

struct Reply {
    int status = 0;
    Headers headers;
    std::string body;

    // Header names match case-insensitively and the first match in the multimap's key order wins;
    // a missing header and an empty value both give an empty string, so has_header is the way to
    // tell them apart.
    std::string get_header_value(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (boost::beast::iequals(key, name)) return value;
        }
        return {};
    }
    bool has_header(const std::string& name) const {
        for (const auto& field : headers) {
            if (boost::beast::iequals(field.first, name)) return true;
        }
        return false;
    }
};

// A reply, or why there was none.
class Result {
public:
    // A default Result has no reply, so it tests false and error() gives "no reply".
    Result() = default;
    explicit Result(Reply reply) : reply_(std::move(reply)) {}
    explicit Result(std::string error) : error_(std::move(error)) {}
    explicit operator bool() const { return reply_.has_value(); }
    // Both accessors dereference the optional unchecked, so they may be used only after the Result
    // has tested true.
    const Reply* operator->() const { return &*reply_; }
    const Reply& operator*() const { return *reply_; }
    const std::string& error() const { return error_; }

private:
    std::optional<Reply> reply_;
    std::string error_ = "no reply";
};

struct Request {
    std::string method = "GET";
    std::string path = "/";
    Headers headers;
    std::string body;
    // Duplicate names are all kept here, but send sets them one by one on the message, so for a
    // repeated name the last one in the multimap's order is the one sent.
    void set_header(std::string name, std::string value) {
        headers.emplace(std::move(name), std::move(value));
    }
};

class Client {
public:
    // Called with each piece of a streamed body; false ends the request.
    using Receiver = std::function<bool(const char* data, std::size_t size)>;

    Client(std::string host, int port) : host_(std::move(host)), port_(port) {}

    void set_keep_alive(bool keep) { keepAlive_ = keep; }
    // Only the seconds are kept, and the bound applies to each operation on its own (connect,
    // write, header read, each body read), not to the whole request.
    void set_read_timeout(int seconds, int = 0) { timeout_ = std::chrono::seconds(seconds); }
    void set_connection_timeout(int, int = 0) {}

    Result send(const Request& request, const Receiver& receiver = {}) {
        namespace http = boost::beast::http;
        try {
            // Reconnects when there is no stream yet or keep-alive is off; with keep-alive, a
            // stream dropped after an error or a closing reply also leads to a fresh connection
            // here.
            if (!stream_ || !keepAlive_) connect();
            http::request<http::string_body> message;
            message.method_string(request.method);
            message.target(request.path);
            message.version(11);
            bool hasHost = false;
            for (const auto& [name, value] : request.headers) {
                message.set(name, value);
                hasHost = hasHost || boost::beast::iequals(name, "Host");
            }
            if (!hasHost) message.set(http::field::host, host_ + ":" + std::to_string(port_));
            message.keep_alive(keepAlive_);
            // A bodiless GET goes out without Content-Length; any other method gets one, so a POST
            // with an empty body sends Content-Length: 0.
            if (!request.body.empty() || request.method != "GET") {
                message.body() = request.body;
                message.prepare_payload();
            }
            run([&](auto done) { http::async_write(*stream_, message, done); });
            // A buffer_body parser lets the body be read piece by piece into the stack buffer, and
            // the lifted limit keeps a long event stream from being cut off by the parser's
            // default cap.
            http::response_parser<http::buffer_body> parser;
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            run([&](auto done) { http::async_read_header(*stream_, buffer_, parser, done); });
            Reply reply;
            reply.status = static_cast<int>(parser.get().result_int());
            for (const auto& field : parser.get()) {
                reply.headers.emplace(std::string(field.name_string()), std::string(field.value()));
            }
            char piece[8192];
            // Each pass hands the parser the whole 8192-byte piece; what is left of its size
            // afterwards gives the bytes written, e.g. 8192 left minus 8192 is 0 new bytes.
            while (!parser.is_done()) {
                parser.get().body().data = piece;
                parser.get().body().size = sizeof piece;
                const auto error = run_allowing(
                    [&](auto done) { http::async_read_some(*stream_, buffer_, parser, done); });
                const std::size_t got = sizeof piece - parser.get().body().size;
                if (receiver) {
                    if (got > 0 && !receiver(piece, got)) break;
                } else {
                    reply.body.append(piece, got);
                }
                // need_buffer only means the piece filled up; any other error, a timeout included,
                // ends the loop and the reply so far is still returned, not thrown.
                if (error && error != http::error::need_buffer) break;
            }
            // An unfinished body (a receiver that said stop, a read error) or a server that will
            // not keep the connection means the stream cannot be reused for the next request.
            if (!parser.is_done() || !parser.keep_alive()) stream_.reset();
            return Result(std::move(reply));
        } catch (const std::exception& e) {
            stream_.reset();
            return Result(std::string(e.what()));
        }
    }

    Result Get(const std::string& path, const Headers& headers = {}) {
        return send(Request{"GET", path, headers, ""});
    }
    Result Get(const std::string& path, const Receiver& receiver) {
        return send(Request{"GET", path, {}, ""}, receiver);
    }
    Result Post(const std::string& path, const Headers& headers, const std::string& body,
                const std::string& type) {
        return send(with_type(Request{"POST", path, headers, body}, type));
    }
    Result Put(const std::string& path, const std::string& body, const std::string& type) {
        return send(with_type(Request{"PUT", path, {}, body}, type));
    }
    Result Delete(const std::string& path, const std::string& body, const std::string& type) {
        return send(with_type(Request{"DELETE", path, {}, body}, type));
    }
    Result Delete(const std::string& path, const Headers& headers, const std::string& body,
                  const std::string& type) {
        return send(with_type(Request{"DELETE", path, headers, body}, type));
    }

private:
    static Request with_type(Request request, const std::string& type) {
        request.set_header("Content-Type", type);
        return request;
    }

    void connect() {
        stream_.emplace(io_);
        // Bytes left over from an earlier connection would otherwise be parsed as the start of the
        // next reply.
        buffer_.clear();
        boost::asio::ip::tcp::resolver resolver(io_);
        const auto places = resolver.resolve(host_, std::to_string(port_));
        run([&](auto done) { stream_->async_connect(places, done); });
    }

    // Runs one operation to its end within the timeout; throws on an error.
    template <class Start>
    void run(Start start) {
        if (const auto error = run_allowing(start)) throw boost::system::system_error(error);
    }

    template <class Start>
    boost::system::error_code run_allowing(Start start) {
        boost::system::error_code result;
        // When the deadline passes the stream is closed and the pending operation completes with a
        // timeout error.
        stream_->expires_after(timeout_);
        start([&result](boost::system::error_code error, auto&&...) { result = error; });
        // io_ stopped when its last operation finished, so it must be restarted before run can
        // block again until this single operation completes.
        io_.restart();
        io_.run();
        return result;
    }

    std::string host_;
    int port_;
    bool keepAlive_ = false;
    std::chrono::seconds timeout_{10};
    boost::asio::io_context io_;
    std::optional<boost::beast::tcp_stream> stream_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace vesk::test::http_client

#endif
