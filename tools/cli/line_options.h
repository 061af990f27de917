// The options that name a line and its domes, declared and read the same way by every
// subcommand that has them.
#ifndef VESK_TOOLS_CLI_LINE_OPTIONS_H
#define VESK_TOOLS_CLI_LINE_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/wire/dome_target.h"
#include "tools/wire/line_settings.h"

namespace vesk::tool {

// --baud, --parity, --data-bits and --stop-bits: what is given replaces the library's default.
class LineOptions {
public:
    void add_to(CLI::App& command);
    LineOverrides overrides() const;

private:
    CLI::App* command_ = nullptr;
    int baud_ = 0;
    std::string parity_;
    int dataBits_ = 0;
    int stopBits_ = 0;
};

// --dome ADDR[:ID], repeatable; a word that is not one is refused while the options are read.
CLI::Option* add_dome_option(CLI::App& command, std::vector<std::string>& domes,
                             const std::string& help);
std::vector<DomeTarget> parse_dome_targets(const std::vector<std::string>& domes);

// The domes of `run` and `joystick`: each --address (with --id when there is exactly one), then
// each --dome. Throws SyntaxError when none is given, --id goes with other than one address, or
// an address is given twice.
std::vector<DomeTarget> collect_domes(const std::vector<unsigned>& addresses,
                                      std::optional<uint64_t> id,
                                      const std::vector<std::string>& domes);

}  // namespace vesk::tool

#endif
