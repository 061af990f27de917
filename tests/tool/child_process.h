// A program started by a test, with its output collected as it comes, so that the test can
// wait (with a bound) for the line it expects.
#ifndef VESK_TESTS_TOOL_CHILD_PROCESS_H
#define VESK_TESTS_TOOL_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace vesk::test {

using namespace std::chrono_literals;

struct ChildOptions {
    std::string directory;            // where it starts; empty: here
    std::vector<std::string> env;     // "NAME=value" entries over this process's environment
    std::string input = "/dev/null";  // the file its standard input reads
};

class ChildProcess {
public:
    // Starts program with args.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const ChildOptions& options = {});
    // Ends the child if it still runs (SIGKILL to its own pid) and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until the output so far satisfies done; false after bound.
    bool wait_for_output(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds bound = test::kWorkerBound);
    // Waits until the output contains text.
    bool wait_for_text(const std::string& text, std::chrono::milliseconds bound = test::kWorkerBound);
    // The exit code (128 + signal when killed), or nothing when it is still running at bound.
    // Once it has exited, what it wrote is all collected before this returns.
    std::optional<int> wait_exit(std::chrono::milliseconds bound = test::kWorkerBound);
    void send_signal(int signal);

    std::string out() const;
    std::string err() const;

private:
    void collect(int fd, std::string& into);

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    mutable std::mutex mutex_;
    std::condition_variable grew_;
    std::string out_;
    std::string err_;
    int streamsOpen_ = 2;  // stdout and stderr until the child's end of each pipe closes
    std::thread outReader_;
    std::thread errReader_;
};

// Splits text into lines.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace vesk::test

#endif
