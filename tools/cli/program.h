// `vesk` and its words: reads them, runs the command they name, returns the exit code.
#ifndef VESK_TOOLS_CLI_PROGRAM_H
#define VESK_TOOLS_CLI_PROGRAM_H

namespace vesk::tool {

int run_program(int argc, char** argv);

}  // namespace vesk::tool

#endif
