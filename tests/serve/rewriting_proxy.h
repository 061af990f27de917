// A reverse proxy on loopback as nginx behaves with its defaults: it replaces Host with the
// upstream's own address and adds X-Forwarded-For. One request per connection, one at a time.
#ifndef VESK_TESTS_SERVE_REWRITING_PROXY_H
#define VESK_TESTS_SERVE_REWRITING_PROXY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>

#include "raw_client.h"

namespace vesk::test {

class RewritingProxy {
public:
    // upstream is the port of the server on loopback that every request is passed to.
    explicit RewritingProxy(int upstream) : upstream_(upstream) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Port 0 on loopback: the kernel picks a free port, and getsockname then reads it back
        // into port_.
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::listen(listener_, 8);
        socklen_t size = sizeof local;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
        // Started last, once the listener and port_ are ready for the thread to use.
        thread_ = std::thread([this] { serve(); });
    }
    ~RewritingProxy() {
        // serve polls in 50 ms steps, so the thread notices done_ and the join returns within
        // about that long.
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    RewritingProxy(const RewritingProxy&) = delete;
    RewritingProxy& operator=(const RewritingProxy&) = delete;

    int port() const { return port_; }

private:
    void serve() {
        while (!done_) {
            pollfd p{listener_, POLLIN, 0};
            // The short poll timeout is what lets the loop check done_ between connections.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            pass_on(client);
            ::close(client);
        }
    }

    // Reads one request, sends it upstream rewritten, and the whole answer back.
    void pass_on(int client) {
        std::string request;
        std::size_t wanted = std::string::npos;
        char buffer[65536];
        // wanted stays npos until the blank line ending the head arrives. It then becomes head + 4
        // + Content-Length: for a 100-byte head with a 20-byte body, 124 bytes.
        while (request.size() < wanted) {
            pollfd p{client, POLLIN, 0};
            // Ten seconds without data, or the client closing, drops the request unsent.
            if (::poll(&p, 1, 10000) <= 0) return;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
            const std::size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos) wanted = end + 4 + content_length(request.substr(0, end));
        }
        RawClient upstream(upstream_);
        upstream.send(rewrite(request));
        // The marker is one an answer is not expected to contain, so the read lasts until the
        // upstream closes, as Connection: close asks, or ten seconds pass.
        const std::string answer = upstream.read_until("\x01never", 10000ms);
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    static std::size_t content_length(const std::string& head) {
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The search runs on a lower-cased copy to match any case. The number is then read from
        // the original just after the 17-character match; stoul skips the leading space.
        const std::size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    std::string rewrite(const std::string& request) const {
        const std::size_t end = request.find("\r\n\r\n");
        // Keeps the request line as it is, with its CRLF.
        std::string out = request.substr(0, request.find("\r\n") + 2);
        std::size_t at = out.size();
        while (at < end) {
            const std::size_t next = request.find("\r\n", at);
            const std::string line = request.substr(at, next - at);
            std::string name = line.substr(0, line.find(':'));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Header names are compared in lower case. Host and Connection are dropped here and
            // replaced below; every other header goes through unchanged.
            if (name != "host" && name != "connection") out += line + "\r\n";
            at = next + 2;
        }
        out += "Host: 127.0.0.1:" + std::to_string(upstream_) + "\r\n";
        out += "X-Forwarded-For: 198.51.100.7\r\nConnection: close\r\n\r\n";
        // The body after the head is passed on untouched.
        return out + request.substr(end + 4);
    }

    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    // Written by the destructor and read by the proxy thread, hence atomic.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace vesk::test

#endif
