// A plain socket to a server on loopback, for bytes no HTTP client would send.
#ifndef VESK_TESTS_SERVE_RAW_CLIENT_H
#define VESK_TESTS_SERVE_RAW_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/eventually.h"

namespace vesk::test {

using namespace std::chrono_literals;

// A socket to the server from a loopback address of its own choice.
class RawClient {
public:
    // Binding to from before connect makes the server see that address as the client. Any address
    // in 127/8 is local on Linux. The zero port lets the kernel choose.
    RawClient(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        // Failure to connect is recorded, not thrown; a test checks it with connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a closed peer
            // return an error instead of raising SIGPIPE, and an error ends the loop quietly.
            const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return;
            at += static_cast<std::size_t>(sent);
        }
    }
    // Reads until text has arrived, the server closes, or the bound passes.
    std::string read_until(const std::string& text, std::chrono::milliseconds bound = test::kWorkerBound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (received_.find(text) == std::string::npos && !closed_ &&
               std::chrono::steady_clock::now() < end) {
            pull(50ms);
        }
        // Returns everything received so far, which may run past text or lack it if the bound
        // passed.
        return received_;
    }
    // Whether the server closed the connection within the bound.
    bool closed_within(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!closed_ && std::chrono::steady_clock::now() < end) pull(50ms);
        return closed_;
    }
    const std::string& received() const { return received_; }

private:
    // Waits at most wait for data. A recv of zero, meaning end of stream, or an error marks the
    // socket closed for good. Data is appended to what came before.
    void pull(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed_ = true;
            return;
        }
        received_.append(buffer, static_cast<std::size_t>(got));
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

}  // namespace vesk::test

#endif
