// What the program adds to CLI11's reading of the command line: a suggestion for a mistyped
// command or option, number checks with plain messages, and one form for every error.
#ifndef VESK_TOOLS_CLI_ARGUMENT_CHECKS_H
#define VESK_TOOLS_CLI_ARGUMENT_CHECKS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace vesk::tool {

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b);
// The candidate that word is most likely a slip for, or empty when none is close.
std::string closest_word(const std::string& word, const std::vector<std::string>& candidates);

// The subcommand of app called name, or null.
CLI::App* subcommand_named(CLI::App& app, const std::string& name);
// Looks at the command and option names in argv before CLI11 does, which would report an
// unknown one only after any missing required option and without a suggestion. The message
// for the first unknown name ("unknown option '--adress' for `vesk run` (did you mean
// '--address'?); ..."), or empty when every name is known.
std::string unknown_name(CLI::App& app, int argc, const char* const* argv);
// "unknown command 'jostick' (did you mean 'joystick'?); `vesk help` lists the commands"
std::string unknown_command(CLI::App& app, const std::string& word);

// A number option's check, with the range said as a reader would: "must be from 5 to 8, not 9".
// shown is what the help prints after the option's type.
CLI::Validator number_from(double low, std::optional<double> high, const std::string& shown);

// CLI11's error as the program's own: "vesk: ...", then where the options are explained.
std::string failure_message(const CLI::App* app, const CLI::Error& error);

}  // namespace vesk::tool

#endif
