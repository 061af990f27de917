/*
 * Builds and runs the serve command. Options collected by CLI11 are laid over an optional config
 * file to form a ServeConfig, and a bridge to the domes is created from it. An HTTP API is bound
 * and started on that bridge, with an ONVIF front and an MQTT front added when the config enables
 * them. Every front shares one access guard and one sign-in throttle, both driven by the bridge's
 * clock. The main thread then waits for the stop signal; shutdown stops the fronts, joins the HTTP
 * thread and finishes the bridge. Configuration errors return kExitUsage, and failures while
 * starting return kExitFailure.
 */
#include "tools/cli/cmd_serve.h"

#include <memory>
#include <thread>

#include "tools/cli/commands.h"
#include "tools/cli/line_options.h"
#include "tools/line/console.h"
#include "tools/host/stop_signal.h"
#include "tools/onvif/network_interfaces.h"
#include "tools/serve/access_guard.h"
#include "tools/serve/bridge.h"
#include "tools/serve/http_api.h"
#include "tools/serve/mqtt_front.h"
#include "tools/serve/onvif_front.h"

namespace vesk::tool {
namespace {

// Filled by CLI11 through add_serve_command; an empty string or vector means the option was not
// given.
struct ServeOptions {
    std::string configFile;
    std::string device;
    std::vector<std::string> domes;
    uint32_t lineNumber = 1;
    std::string listen;
    std::string tokenFile;
    LineOptions line;
};

// Command-line values win over the config file: --device replaces every line from the file with
// one built from the options, and --listen, --token-file and a non-empty library replace the
// file's values. Domes or serial settings without --device are refused, because they would have no
// line to apply to.
serve::ServeConfig build_config(const ServeOptions& options, const std::string& library) {
    serve::ServeConfig config;
    if (!options.configFile.empty()) serve::load_config_file(options.configFile, config);
    if (!options.device.empty()) {
        serve::LineConfig line;
        line.device = options.device;
        line.lineNumber = options.lineNumber;
        line.overrides = options.line.overrides();
        line.domes = parse_dome_targets(options.domes);
        config.lines = {line};  // the command line's line replaces the file's
    } else if (!options.domes.empty()) {
        throw serve::ConfigError("--dome goes with --device");
    } else if (const LineOverrides o = options.line.overrides();
               o.baudRate || o.parity || o.dataBits || o.stopBits) {
        throw serve::ConfigError("--baud, --parity, --data-bits and --stop-bits go with --device; "
                                 "in the config file they are settings of each [[line]]");
    }
    if (!options.listen.empty()) serve::parse_listen(options.listen, config);
    if (!options.tokenFile.empty()) config.tokenFile = options.tokenFile;
    if (!library.empty()) config.library = library;
    // Checked last, so the check sees the merged config.
    serve::check_config(config);
    return config;
}

std::string url_of(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

// Where a user on another machine types the bridge's address: each interface's IPv4 address
// when the bridge listens on all of them; nothing more to say otherwise.
std::vector<std::string> typed_urls(const std::string& host, int port) {
    std::vector<std::string> urls;
    if (host != "0.0.0.0") return urls;
    for (const onvif::NetworkInterface& entry : onvif::list_network_interfaces().up) {
        // Loopback interfaces and interfaces without an IPv4 address are left out.
        if (!entry.loopback && !entry.ipv4.empty()) urls.push_back(url_of(entry.ipv4, port));
    }
    return urls;
}

// Where the ONVIF front is, at base ("http://HOST:PORT/"), what its identity lacks and where
// discovery hears probes.
void print_onvif_front(const serve::ServeConfig& config, const serve::OnvifFront& onvif,
                       const std::string& base, int discoveryPort) {
    print_line("onvif: " + base + "onvif/device_service" +
               (config.onvif.usersFile.empty() ? " (no users: this machine only, as the API)"
                                               : " (users from " + config.onvif.usersFile + ")"));
    // Printed only when the identity reports a problem with the interface.
    if (const std::string& problem = onvif.identity().interfaceProblem; !problem.empty()) {
        print_line("onvif: " + problem + ": hardware address " +
                   onvif.identity().hardwareAddress + " made up from the machine id");
    }
    // Nothing about discovery is printed when the port is 0 or less, as it is when discovery was
    // never started.
    if (discoveryPort > 0) {
        print_line("onvif discovery on udp port " + std::to_string(discoveryPort) + ": " +
                   onvif.discovery_reach());
    }
}

int serve_domes(const ServeOptions& options, const std::string& library) {
    serve::ServeConfig config;
    std::string token;
    bool generated = false;
    std::unique_ptr<serve::OnvifFront> onvif;
    try {
        config = build_config(options, library);
        // The ONVIF front is built inside this try, so a failure while building it also counts as
        // a usage error.
        if (config.onvif.enabled) onvif = std::make_unique<serve::OnvifFront>(config);
        if (!config.tokenFile.empty()) {
            token = serve::read_token_file(config.tokenFile);
        } else if (!serve::is_loopback(config.host)) {
            token = serve::random_hex(24);
            generated = true;
        }
    } catch (const std::exception& e) {
        report_error(e.what());
        return kExitUsage;
    }

    serve::EventHub events;
    std::unique_ptr<serve::Bridge> bridge;
    try {
        bridge = std::make_unique<serve::Bridge>(config, events);
    } catch (const LibraryError& e) {
        report_error(e.what());
        return kExitFailure;
    } catch (const serve::ConfigError& e) {
        report_error(e.what());
        return kExitUsage;
    }
    // Guesses at the API's token and at ONVIF passwords count together.
    // Every front decides by the bridge's clock.
    Clock& clock = bridge->clock();
    // The clock is captured by reference; it belongs to the bridge, which is destroyed only after
    // every front has stopped.
    const auto throttle = std::make_shared<onvif::SignInThrottle>(
        [&clock] { return clock.now(); },
        [](const std::string& line) { print_line(timestamp() + "  " + line); });
    serve::AccessGuard guard(token, clock, throttle);
    serve::HttpApi api(config, *bridge, events, guard);
    // Returns the port actually bound, which differs from config.port when port 0 was asked for,
    // or a negative value on failure.
    const int port = api.bind();
    if (port < 0) {
        const std::string& why = api.bind_error();
        // Every failure after the bridge exists calls finish before returning.
        bridge->finish();
        report_error("cannot listen on " + config.host + ":" + std::to_string(config.port) + ": " +
                     why);
        return kExitFailure;
    }
    int discoveryPort = 0;
    if (onvif) {
        onvif->mount(*bridge, api, port, throttle);
        discoveryPort = onvif->start_discovery();
        if (discoveryPort < 0) {
            // errno is read at once after start_discovery fails, before bridge->finish can change
            // it.
            const std::string why = std::strerror(errno);
            bridge->finish();
            report_error("cannot answer ONVIF discovery on UDP port " +
                         std::to_string(config.onvif.discoveryPort) + ": " + why);
            return kExitFailure;
        }
    }
    print_line("listening on " + url_of(config.host, port));
    const std::vector<std::string> typed = typed_urls(config.host, port);
    for (const std::string& url : typed) print_line("  reach it at " + url);
    if (onvif) {
        // The base URL is the first reachable interface address when there is one, otherwise the
        // listening URL.
        print_onvif_front(config, *onvif,
                          typed.empty() ? url_of(config.host, port) : typed.front(), discoveryPort);
    }
    if (generated) {
        // Printed once, here, and kept nowhere else.
        print_line("access token: " + token);
    } else if (guard.required()) {
        // A token is required but was not generated here, so it came from the token file.
        print_line("access token: the one in " + config.tokenFile);
    } else {
        print_line("no token: only this machine can reach the bridge");
    }

    std::unique_ptr<serve::MqttFront> mqtt;
    if (config.mqtt.enabled) {
        try {
            mqtt = std::make_unique<serve::MqttFront>(config, *bridge, events);
            // Started inside the try, so a failure to start also finishes the bridge and returns
            // kExitFailure.
            mqtt->start();
        } catch (const std::exception& e) {
            bridge->finish();
            report_error(e.what());
            return kExitFailure;
        }
    }

    // The HTTP API runs on its own thread; api is captured by reference and lives until the join
    // below.
    std::thread server([&api] { api.run(); });
    // wait_for returns false on timeout, so this waits an hour at a time until the stop signal is
    // raised.
    while (!stop_signal::wait_for(std::chrono::hours(1))) {
    }
    // The fronts stop and the HTTP thread is joined before the bridge is finished, so no request
    // reaches the bridge after finish.
    if (onvif) onvif->stop();
    if (mqtt) mqtt->stop();
    api.stop();
    server.join();
    // finish returns how many domes were still busy and were sent stop.
    const std::size_t stopped = bridge->finish();
    // An exit code of kExitFailure is taken to mean the line was lost, so the message warns that
    // the stop may not have arrived.
    const bool lost = stop_signal::exit_code() == kExitFailure;
    print_line(timestamp() + "  " + stop_signal::reason() + ": " + std::to_string(stopped) +
               " dome(s) still busy sent stop" + (lost ? " (they may not have got it)" : ""));
    bridge.reset();
    return stop_signal::exit_code();
}

}  // namespace

// The options live in a shared_ptr held by the returned function, so CLI11 writes into them while
// parsing and serve_domes reads them when the function is called later.
std::function<int(const std::string&)> add_serve_command(CLI::App& app) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* serve = app.add_subcommand(
        "serve", "drive domes over HTTP, from a page in a browser and, with an [onvif] section in "
                 "the config, from ONVIF clients (see serve.md and onvif.md in share/doc/vesk)");
    serve->add_option("--config", options->configFile, "TOML file with the lines, domes and limits");
    serve->add_option("-d,--device", options->device,
                      "serial device of the line (e.g. /dev/ttyUSB0)");
    add_dome_option(*serve, options->domes, "a dome as ADDRESS[:DEVICEID]; repeatable");
    serve->add_option("--line", options->lineNumber, "line number handed to the driver")
        ->capture_default_str();
    serve->add_option("--listen", options->listen,
                      "HOST:PORT to listen on (default 127.0.0.1:8080; port 0 picks one)");
    serve->add_option("--token-file", options->tokenFile,
                      "file whose first line is the access token (needed off loopback; "
                      "generated and printed when absent)");
    // Adds the serial setting options, which build_config accepts only together with --device.
    options->line.add_to(*serve);
    return [options](const std::string& library) {
        return serve_domes(*options, library);
    };
}

}  // namespace vesk::tool
