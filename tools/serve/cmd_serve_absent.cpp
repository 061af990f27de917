// `vesk serve` in a build without the bridge's libraries (the cross builds): the command is
// listed and says why it cannot run.
#include "tools/serve/cmd_serve.h"

#include "tools/commands.h"

namespace vesk::tool {

std::function<int(const std::string&)> add_serve_command(CLI::App& app) {
    CLI::App* serve = app.add_subcommand(
        "serve", "drive domes over HTTP (not in this build: it lacks cpp-httplib, nlohmann-json "
                 "and toml++ for its target)");
    serve->allow_extras();
    return [](const std::string&) {
        report_error("this build of vesk has no HTTP bridge: build it where cpp-httplib, "
                     "nlohmann-json and toml++ are installed for the target");
        return kExitFailure;
    };
}

}  // namespace vesk::tool
