/*
 * Runs a program through posix_spawn with its standard output and error each on a pipe. Two reader
 * threads append what arrives to strings guarded by one mutex. They notify grew_ on each chunk and
 * again when their pipe ends, so wait_for_output can watch the text and wait_exit can tell when
 * both streams are drained. wait_exit polls waitpid and keeps the code. The destructor kills and
 * reaps a child it has no code for, then joins the readers.
 */
#include "child_process.h"

#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps these ends out of this and any other spawned child. The dup2 copies at 1 and
    // 2 are new descriptors without the flag, so the child keeps them.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.input.c_str(), O_RDONLY, 0);
    if (!options.directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    // The given entries come ahead of the inherited ones, so a lookup that stops at the first
    // match finds them.
    for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
    envp.push_back(nullptr);
    const int failed =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent must close its write ends: otherwise the readers never reach end of file, even
    // after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (failed != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // Each reader owns its read end and closes it when done.
    outReader_ = std::thread([this, fd = outPipe[0]] { collect(fd, out_); });
    errReader_ = std::thread([this, fd = errPipe[0]] { collect(fd, err_); });
}

ChildProcess::~ChildProcess() {
    // A set exitCode_ means the child was already reaped. Otherwise it is killed and reaped first,
    // because the joins wait until the child's ends of the pipes close.
    if (!exitCode_) {
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    outReader_.join();
    errReader_.join();
}

void ChildProcess::collect(int fd, std::string& into) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // 0 is end of file once every write end is closed; a read error also ends collection.
        if (n <= 0) break;
        {
            std::lock_guard lock(mutex_);
            into.append(buffer, static_cast<std::size_t>(n));
        }
        grew_.notify_all();
    }
    ::close(fd);
    {
        std::lock_guard lock(mutex_);
        // Starts at 2; wait_exit waits for it to reach 0.
        --streamsOpen_;
    }
    grew_.notify_all();
}

bool ChildProcess::wait_for_output(const std::function<bool(const std::string&)>& done,
                                   std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // done runs with mutex_ held, so it must not call out() or err(), which take it again.
    return grew_.wait_for(lock, bound, [&] { return done(out_); });
}

bool ChildProcess::wait_for_text(const std::string& text, std::chrono::milliseconds bound) {
    return wait_for_output([&](const std::string& out) { return out.find(text) != std::string::npos; },
                           bound);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds bound) {
    if (exitCode_) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A killed child reports 128 + its signal: SIGKILL (9) gives 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The child's last output may still sit in the pipes after it has exited.
            std::unique_lock lock(mutex_);
            // Shares the deadline with the poll, so the code is returned even if the streams are
            // not drained by then.
            grew_.wait_until(lock, deadline, [this] { return streamsOpen_ == 0; });
            return exitCode_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // waitpid has no time-out; poll the child's state in small steps up to the bound.
        std::this_thread::sleep_for(10ms);
    }
}

void ChildProcess::send_signal(int signal) {
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (!exitCode_) ::kill(pid_, signal);
}

std::string ChildProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb" gives "a", "",
// "b", and "" gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace vesk::test
