// vesk: loads the Vesk driver library as a host does and drives domes on a serial line;
// also simulates a dome and decodes captured traffic.
#include <exception>

#include "tools/cli/commands.h"
#include "tools/cli/program.h"

int main(int argc, char** argv) {
    // What no command handles (a failed allocation, say) still ends with a message and the
    // documented failure code instead of an abort.
    try {
        return vesk::tool::run_program(argc, argv);
    } catch (const std::exception& e) {
        vesk::tool::report_error(e.what());
    }
    return vesk::tool::kExitFailure;
}
