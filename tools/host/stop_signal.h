// The one reason the program is winding down: Ctrl-C, a termination signal, a lost line or an
// error. Waits in the program wake as soon as it is raised.
#ifndef VESK_TOOLS_HOST_STOP_SIGNAL_H
#define VESK_TOOLS_HOST_STOP_SIGNAL_H

#include <chrono>
#include <string>

namespace vesk::tool::stop_signal {

// Routes SIGINT, SIGTERM, SIGHUP and SIGQUIT to a watcher thread. Call before any other thread starts,
// so that every thread (the library's workers too) inherits the blocked mask.
void install();
// Raises the stop with its reason; the first reason is kept.
void raise(const std::string& why, int exitCode);
bool raised();
std::string reason();
// The exit code that goes with the reason (130 for Ctrl-C, 1 for a failure).
int exit_code();
// Waits for the duration or until the stop is raised; true when it was raised.
bool wait_for(std::chrono::milliseconds duration);

}  // namespace vesk::tool::stop_signal

#endif
