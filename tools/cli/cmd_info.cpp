/*
 * Prints what a driver library reports about itself: path, display name, default serial
 * parameters, connection kind and user type parameter. A LibraryError from finding or loading the
 * library is reported and gives kExitFailure.
 */
#include <cstdio>

#include "tools/cli/commands.h"
#include "tools/line/console.h"

namespace vesk::tool {

int cmd_info(const std::string& requested) {
    try {
        DriverLibrary library(find_library(requested));
        const ComParam com = library.default_com_param();
        char text[256];
        print_line("library:         " + library.path());
        print_line("display name:    " + library.display_name());
        // snprintf cuts the text at the 256-byte buffer; the plural "s" is dropped only for
        // exactly one stop bit.
        std::snprintf(text, sizeof text,
                      "serial defaults: %d bit/s, %u data bits, parity %c, %u stop bit%s "
                      "(host fields %u, %d, %d, %d)",
                      com.baudRate, com.dataBits, com.parity, com.stopBits,
                      com.stopBits == 1 ? "" : "s", com.extra1, com.extra2, com.extra3,
                      com.extra4);
        print_line(text);
        print_line("connection kind: " + std::to_string(library.connect_type()));
        print_line("user type param: " + std::to_string(library.usertype_param()));
        return 0;
    } catch (const LibraryError& e) {
        report_error(e.what());
        return kExitFailure;
    }
}

}  // namespace vesk::tool
