// Whole lines to stdout from any thread, and the program's clock.
#ifndef VESK_TOOLS_LINE_CONSOLE_H
#define VESK_TOOLS_LINE_CONSOLE_H

#include <string>

namespace vesk::tool {

// Writes text and a newline as one piece and flushes, so that lines from several threads never
// mix and a reader on a pipe sees each line at once.
void print_line(const std::string& text);
// Seconds since the program started, "  12.345".
std::string timestamp();
// Milliseconds since the program started.
double elapsed_ms();

}  // namespace vesk::tool

#endif
