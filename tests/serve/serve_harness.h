// A running `vesk serve` over a simulated dome on a pseudo-terminal, in a private folder, and
// an HTTP client for it.
#ifndef VESK_TESTS_SERVE_SERVE_HARNESS_H
#define VESK_TESTS_SERVE_SERVE_HARNESS_H

#include <gtest/gtest.h>
#include "support/eventually.h"
#include "http_client.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../tool/tool_harness.h"
#include "support/temp_workdir.h"

namespace vesk::test {

using json = nlohmann::json;

struct ServedDomes {
    TempWorkdir folder;
    SimulatedDome dome;
    std::unique_ptr<ChildProcess> bridge;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string token;  // the one the bridge printed, if it made one
    std::size_t startMark = 0;  // in the dome's log, where the start-up stops end

    // `vesk serve` on the dome's line with domes 1 (device id 1001) and 2 (1002); extra goes
    // after, config (TOML) is written to serve.toml and given with --config when not empty.
    // With a launcher, that program runs vesk: launcher..., vesk, its arguments.
    explicit ServedDomes(std::vector<std::string> extra = {}, const std::string& config = "",
                         std::string listen = "127.0.0.1:0",
                         std::vector<std::string> launcher = {}) {
        std::vector<std::string> args = {"serve", "--device", dome.path, "--dome", "1:1001",
                                         "--dome", "2:1002", "--listen", listen};
        // Leases as long as a test may take on a slow machine: a test about expiry asks for a
        // short one, the others must not see their move end halfway.
        const std::string leases =
            config.find("[lease]") == std::string::npos ? "\n[lease]\nmax_ms = 60000\n" : "";
        std::ofstream(folder.path() / "serve.toml") << config << leases;
        args.push_back("--config");
        args.push_back((folder.path() / "serve.toml").string());
        args.insert(args.end(), extra.begin(), extra.end());
        if (launcher.empty()) {
            bridge = std::make_unique<ChildProcess>(kVesk, args);
        } else {
            args.insert(args.begin(), kVesk);
            args.insert(args.begin(), launcher.begin() + 1, launcher.end());
            bridge = std::make_unique<ChildProcess>(launcher.front(), args);
        }
        const std::regex listening(R"(listening on http://[^:]+:(\d+)/)");
        EXPECT_TRUE(bridge->wait_for_output([&](const std::string& out) {
            std::smatch match;
            if (!std::regex_search(out, match, listening)) return false;
            port = std::stoi(match[1]);
            return out.find("token") != std::string::npos;
        })) << bridge->out() << bridge->err();
        // The bridge stops every dome of a line it opens: wait until the last of those stops
        // has arrived, so that what follows sees only what the test sends.
        EXPECT_TRUE(dome_gets("rx dome   2  02 02 0E 00 00")) << received();
        startMark = dome.process->out().size();
        std::smatch match;
        const std::string out = bridge->out();
        if (std::regex_search(out, match, std::regex(R"(access token: ([0-9a-f]{48}))"))) {
            token = match[1];
        }
    }

    http_client::Client client() const { return http_client::Client(host, port); }

    // What the dome has received since the bridge's start-up stops, as its log lines.
    std::string received() const { return dome.process->out().substr(startMark); }
    bool dome_gets(const std::string& text, std::chrono::milliseconds bound = test::kWorkerBound) {
        return dome.process->wait_for_text(text, bound);
    }
};

// The bridge's event stream, read on a thread of its own from construction; joined however the
// test ends, so that a failed assertion never leaves the thread running. It leaves at the next
// event or heartbeat.
class EventReader {
public:
    explicit EventReader(const ServedDomes& served)
        : thread_([this, &served] {
              http_client::Client client = served.client();
              client.Get("/api/events", [this](const char* data, std::size_t size) {
                  std::lock_guard lock(mutex_);
                  text_.append(data, size);
                  return !done_;
              });
          }) {}
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;
    ~EventReader() { finish(); }

    // Waits, with a generous bound, for the text to come on the stream.
    bool seen(const std::string& wanted, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (text_.find(wanted) != std::string::npos) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

inline json body_of(const http_client::Result& result) {
    if (!result) return json{{"error", "no response: " + result.error()}};
    return json::parse(result->body, nullptr, false);
}

inline http_client::Result post(http_client::Client& client, const std::string& path,
                            const json& body = json::object(), http_client::Headers headers = {}) {
    return client.Post(path.c_str(), headers, body.dump(), "application/json");
}

}  // namespace vesk::test

#endif
