/*
 * Declares the options that describe a serial line and its domes on a CLI11 subcommand and reads
 * back only the ones given. add_to stores the command, and overrides later asks it which options
 * appeared, so overrides gives meaningful results only after parsing and while the command still
 * exists. syntax_check turns the module's parsers into CLI11 validators, so a bad word is refused
 * during parsing with the parser's own message. collect_domes then builds the dome list from the
 * parsed words.
 */
#include "tools/cli/line_options.h"

#include "tools/cli/argument_checks.h"

namespace vesk::tool {
namespace {

// A CLI11 check that refuses what parse refuses, with its message; shown goes into the help.
template <class Parse>
CLI::Validator syntax_check(const std::string& shown, Parse parse) {
    // The parse result is thrown away: only whether it throws matters. An empty string is CLI11's
    // sign of acceptance, and exceptions other than SyntaxError pass through.
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            try {
                parse(text);
            } catch (const SyntaxError& e) {
                return e.what();
            }
            return {};
        },
        shown);
}

}  // namespace

void LineOptions::add_to(CLI::App& command) {
    command_ = &command;
    command.add_option("-b,--baud", baud_, "bit rate instead of the library's (4800)")
        ->check(number_from(1, std::nullopt, ">=1"));
    command.add_option("--parity", parity_, "none, even, odd, mark or space (default none)")
        ->check(syntax_check("{none,even,odd,mark,space}", parse_parity));
    command.add_option("--data-bits", dataBits_, "5 to 8 (default 8)")
        ->check(number_from(5, 8, "5-8"));
    command.add_option("--stop-bits", stopBits_, "1 or 2 (default 1)")
        ->check(number_from(1, 2, "1-2"));
}

LineOverrides LineOptions::overrides() const {
    LineOverrides overrides;
    // Without add_to there is no command to ask, so nothing is overridden.
    if (command_ == nullptr) return overrides;
    // count tells an option that was given from one left at its default of 0 or empty.
    if (command_->count("--baud") > 0) overrides.baudRate = baud_;
    // parity_ was already checked by the same parser during parsing, so this conversion sees only
    // accepted words.
    if (command_->count("--parity") > 0) overrides.parity = parse_parity(parity_);
    if (command_->count("--data-bits") > 0) overrides.dataBits = dataBits_;
    if (command_->count("--stop-bits") > 0) overrides.stopBits = stopBits_;
    return overrides;
}

CLI::Option* add_dome_option(CLI::App& command, std::vector<std::string>& domes,
                             const std::string& help) {
    // Each --dome takes one word, and TakeAll keeps every repetition in the order given.
    return command.add_option("--dome", domes, help)
        ->check(syntax_check("", parse_dome_target))
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

std::vector<DomeTarget> parse_dome_targets(const std::vector<std::string>& domes) {
    std::vector<DomeTarget> targets;
    targets.reserve(domes.size());
    for (const std::string& dome : domes) targets.push_back(parse_dome_target(dome));
    return targets;
}

std::vector<DomeTarget> collect_domes(const std::vector<unsigned>& addresses,
                                      std::optional<uint64_t> id,
                                      const std::vector<std::string>& domes) {
    std::vector<DomeTarget> targets;
    targets.reserve(addresses.size() + domes.size());
    for (const unsigned address : addresses) {
        // The device id starts equal to the address, as in ADDR without :ID.
        targets.push_back(DomeTarget{static_cast<uint16_t>(address), address});
    }
    if (id) {
        // This check runs before the --dome entries are appended, so "--address 3 --id 9 --dome 4"
        // is accepted.
        if (targets.size() != 1) {
            throw SyntaxError("--id goes with exactly one --address; use --dome ADDR:ID");
        }
        targets[0].deviceId = *id;
    }
    for (const DomeTarget& target : parse_dome_targets(domes)) targets.push_back(target);
    if (targets.empty()) throw SyntaxError("give the dome with --address N (or --dome ADDR[:ID])");
    check_distinct_addresses(targets, "");
    return targets;
}

}  // namespace vesk::tool
