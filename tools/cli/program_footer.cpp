/*
 * Builds the footer that the top-level help and run and joystick show, with the exit codes and
 * where each dome's two speeds are read and saved.
 */
#include "tools/cli/commands.h"

namespace vesk::tool {

std::string program_footer() {
    // Only text: the codes it lists are returned by the commands themselves, so a change to either
    // side has to be made in both places.
    return "Exit status:\n"
           "  0       done\n"
           "  1       failure: device, library, lost line, refused command, unreadable or\n"
           "          damaged capture\n"
           "  2       bad arguments: unknown command, option, value or script word; nothing\n"
           "          was sent\n"
           "  128+N   ended by signal N after stopping every moving dome: 129 SIGHUP,\n"
           "          130 Ctrl-C (SIGINT, also in the joystick), 131 Ctrl-\\ (SIGQUIT),\n"
           "          143 SIGTERM\n"
           "\n"
           "Speeds:\n"
           "  The library reads each dome's two speeds from ini/PTZ.ini below the current\n"
           "  folder and saves every speed change there. Without an ini folder the domes\n"
           "  start at 78% / 78% and nothing is saved. run and joystick say at start which\n"
           "  applies; demo runs in a temporary folder of its own and leaves yours alone.\n";
}

}  // namespace vesk::tool
