// Feeds raw bytes to the bridge's HTTP front in-process, as one connection's worth of requests:
// the server's reading rules, the routes, the token and sessions, the JSON bodies, and the
// bridge behind them, whose lines' devices are absent (it serves their domes' state and answers
// commands for them as for a line that is down). Every answer
// must be a status the front gives on purpose (never a 500, which is a handler that threw) with
// a body that is valid JSON in valid UTF-8.
//
// Input: one byte choosing the client's address, then the bytes of the connection.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "workdir.h"
#include "tools/http/request_reader.h"
#include "tools/serve/access_guard.h"
#include "tools/serve/bridge.h"
#include "tools/serve/event_hub.h"
#include "tools/serve/http_api.h"
#include "tools/wire/dome_target.h"

namespace {

using namespace vesk::tool::serve;
using vesk::fuzz::fail;
using vesk::tool::parse_dome_target;

// The token the seed corpus signs in with.
constexpr const char* kToken = "fuzz-token-0123456789abcdef";

struct Front {
    ServeConfig config;
    EventHub events;
    AccessGuard guard{kToken};
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<HttpApi> api;

    Front() {
        config.library = VESK_LIBRARY;
        config.limits.requestsPerSecond = 1e12;  // the rate is not what is under test
        config.limits.burst = 1e12;
        LineConfig first;
        first.device = "/nonexistent/vesk-fuzz-line-1";
        first.domes = {parse_dome_target("1"), parse_dome_target("2:1002")};
        LineConfig second;
        second.device = "/nonexistent/vesk-fuzz-line-2";
        second.lineNumber = 2;
        second.domes = {parse_dome_target("2"), parse_dome_target("7")};
        config.lines = {first, second};
        bridge = std::make_unique<Bridge>(config, events);
        api = std::make_unique<HttpApi>(config, *bridge, events, guard);
    }
};

Front* front = nullptr;

void check(const vesk::tool::http::Response& answer) {
    if (answer.status < 200 || answer.status > 599 || answer.status == 500) {
        fail("status " + std::to_string(answer.status) + ": " + answer.body);
    }
    if (answer.stream) return;
    if (answer.contentType != "application/json") return;
    if (!nlohmann::json::accept(answer.body)) fail("not JSON: " + answer.body);
    // accept() takes strings with bytes that are not UTF-8 as they stand; dumping them again
    // with strict handling finds any.
    try {
        (void)nlohmann::json::parse(answer.body).dump();
    } catch (const nlohmann::json::exception& e) {
        fail(std::string("not UTF-8: ") + e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vesk::fuzz::enter_scratch_folder("vesk-fuzz-serve");
    // The fuzzer keeps reading the coverage counters of every instrumented module it has seen:
    // the driver library, which the bridge loads and may unload, must stay mapped.
    (void)dlopen(VESK_LIBRARY, RTLD_NOW | RTLD_NODELETE);
    front = new Front();  // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vesk::fuzz::Input in(data, size);
    static const char* const kAddresses[] = {"127.0.0.1", "::1", "192.0.2.7", "10.1.2.3"};
    const std::string remote = kAddresses[in.byte() % 4];
    const std::string bytes = in.rest();
    static const bool show = std::getenv("VESK_FUZZ_SHOW") != nullptr;  // the answers, to stderr
    for (const auto& answer : vesk::tool::http::answer_all(
             bytes, front->api->router(), HttpApi::read_limits(), remote)) {
        if (show) (void)std::fprintf(stderr, "%d %s\n", answer.status, answer.body.c_str());
        check(answer);
    }
    return 0;
}
