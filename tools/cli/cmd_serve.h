// `vesk serve`: domes on serial lines, driven over HTTP and from a page in a browser.
#ifndef VESK_TOOLS_CLI_CMD_SERVE_H
#define VESK_TOOLS_CLI_CMD_SERVE_H

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace vesk::tool {

// Adds the serve command to app; the function it returns runs it with the --library given.
std::function<int(const std::string& library)> add_serve_command(CLI::App& app);

}  // namespace vesk::tool

#endif
