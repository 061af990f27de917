/*
 * Checks the command line before CLI11 reads it and rewrites CLI11's messages in the program's own
 * form. unknown_name walks argv, treating bare words as the command or its values and dashed words
 * as options, and stops at the first name that neither a subcommand nor an option of the current
 * command holds. unknown_command and unknown_option then ask closest_word, which scores every
 * candidate with edit_distance, for a suggestion to add. number_from builds range checks whose
 * bounds print as plain numbers, and failure_message turns any CLI11 error into one "vesk: ..."
 * line that names the help command to run.
 */
#include "tools/cli/argument_checks.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace vesk::tool {
namespace {

// A slip is at most two edits, and fewer than a third of the word.
bool close_enough(std::size_t distance, std::size_t length) {
    // For "--adress" (6 letters) a distance of 1 passes, since 3 ≤ 6; for a 3-letter word a
    // distance of 2 fails, since 6 > 3.
    return distance <= 2 && distance * 3 <= length;
}

std::string number_text(double value) {
    // Whole values print without a fraction, so a bound of 5 shows as "5"; the 1e15 limit keeps
    // the cast to long long in range. Other values go through %g.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string command_path(const CLI::App& command) {
    return command.get_parent() == nullptr ? "vesk" : "vesk " + command.get_name();
}

// "--device" and "-d" for each option of command.
std::vector<std::string> option_names(const CLI::App& command) {
    std::vector<std::string> names;
    // Each option adds every long name with "--" and every short name with "-", so both spellings
    // are candidates for a suggestion.
    for (const CLI::Option* option : command.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

std::string unknown_option(const CLI::App& command, const std::string& name) {
    const bool top = command.get_parent() == nullptr;
    std::string message = "unknown option '" + name + "'";
    if (!top) message += " for `" + command_path(command) + "`";
    const std::string suggestion = closest_word(name, option_names(command));
    if (!suggestion.empty()) message += " (did you mean '" + suggestion + "'?)";
    return message + (top ? "; `vesk help` lists the options"
                          : "; `vesk help " + command.get_name() + "` lists its options");
}

bool looks_like_number(std::string_view arg) {
    // Called only on arguments that start with a dash: "-5" and "-.5" are negative numbers, taken
    // as values, while "-d" is an option.
    return arg.size() > 1 &&
           (std::isdigit(static_cast<unsigned char>(arg[1])) != 0 || arg[1] == '.');
}

}  // namespace

// d[i][k] is the distance between the first i characters of a and the first k of b; row and column
// zero cost one edit per character. "--adress" against "--address" gives 1, a single insert.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t k = 0; k <= b.size(); ++k) d[0][k] = k;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t k = 1; k <= b.size(); ++k) {
            const std::size_t replace = a[i - 1] == b[k - 1] ? 0 : 1;
            d[i][k] = std::min({d[i - 1][k] + 1, d[i][k - 1] + 1, d[i - 1][k - 1] + replace});
            // A swapped pair of neighbours counts as one edit, not two: "--devcie" against
            // "--device" gives 1.
            if (i > 1 && k > 1 && a[i - 1] == b[k - 2] && a[i - 2] == b[k - 1]) {
                d[i][k] = std::min(d[i][k], d[i - 2][k - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::string closest_word(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    std::size_t bestDistance = 0;
    std::size_t startingWith = 0;
    std::string longer;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        // Only a strictly smaller distance replaces the best, so on a tie the earliest candidate
        // wins.
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
        if (candidate.size() > word.size() && candidate.starts_with(word)) {
            ++startingWith;
            longer = candidate;
        }
    }
    // Dashes are no part of what was mistyped.
    const std::size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
    if (!best.empty() && close_enough(bestDistance, letters)) return best;
    // A word cut short, when only one name goes on from it.
    if (startingWith == 1 && letters >= 2) return longer;
    return {};
}

CLI::App* subcommand_named(CLI::App& app, const std::string& name) {
    // The filter that accepts everything lists every subcommand, not only those the parse
    // selected.
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
        if (command->get_name() == name) return command;
    }
    return nullptr;
}

std::string unknown_command(CLI::App& app, const std::string& word) {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
        names.push_back(command->get_name());
    }
    const std::string suggestion = closest_word(word, names);
    return "unknown command '" + word + "'" +
           (suggestion.empty() ? "" : " (did you mean '" + suggestion + "'?)") +
           "; `vesk help` lists the commands";
}

std::string unknown_name(CLI::App& app, int argc, const char* const* argv) {
    CLI::App* command = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        // A bare word, a lone "-" or a negative number is either the command's name or, once a
        // command is known, one of its values.
        if (arg.size() < 2 || arg[0] != '-' || looks_like_number(arg)) {
            if (command != &app) continue;  // a value of the command
            command = subcommand_named(app, arg);
            if (command == nullptr) return unknown_command(app, arg);
            continue;
        }
        const bool isLong = arg.starts_with("--");
        // A long option loses any "=value"; a short one keeps its dash and one letter, so
        // "-d/dev/ttyS0" looks up "-d".
        const std::string name = isLong ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
        const CLI::Option* option = command->get_option_no_throw(name);
        if (option == nullptr) return unknown_option(*command, name);
        const bool valueAttached = isLong ? name.size() < arg.size() : arg.size() > 2;
        // An option taking a value with none attached consumes the next argument, so that value is
        // never read as a command or option name.
        if (option->get_expected_max() > 0 && !valueAttached) ++i;
    }
    // Empty when every name is known, or when "--" ends the options; CLI11 then reports any other
    // error.
    return {};
}

CLI::Validator number_from(double low, std::optional<double> high, const std::string& shown) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // The whole text must be read as a finite number: "", "5x", "inf" and "nan" are all
            // refused.
            if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
                return "'" + text + "' is not a number";
            }
            // Both bounds are inclusive. With low 1 and no high, "0.5" gives "must be at least 1,
            // not 0.5".
            if (value >= low && (!high || value <= *high)) return {};
            return "must be " +
                   (high ? "from " + number_text(low) + " to " + number_text(*high)
                         : "at least " + number_text(low)) +
                   ", not " + text;
        },
        shown);
}

std::string failure_message(const CLI::App* app, const CLI::Error& error) {
    std::string message = error.what();
    if (message == "A subcommand is required") message = "no command given";
    // CLI11 starts some messages as sentences ("The following argument ...").
    if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) != 0 &&
        std::islower(static_cast<unsigned char>(message[1])) != 0) {
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    }
    std::string help = "vesk help";
    if (app != nullptr) {
        // Without a filter this lists the subcommands the parse selected: an error in "vesk run
        // ..." points to "vesk help run", which explains the options.
        for (const CLI::App* command : app->get_subcommands()) help += " " + command->get_name();
    }
    return "vesk: " + message + "; `" + help + "` explains " +
           (help == "vesk help" ? "the commands" : "the options") + "\n";
}

}  // namespace vesk::tool
