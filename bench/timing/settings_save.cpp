// Saving speeds at scale: many domes each given one speed by a few host threads. Measures the
// threads saving adds, the time until every speed is in the file, and what a speed change costs
// the host's thread, also while another process holds the file's lock (POSIX).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "timing/clock.h"
#include "timing/dome_set.h"
#include "timing/measurements.h"
#include "timing/process_usage.h"
#include "timing/stats.h"

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;

std::string settings_text() {
    std::ifstream in(fs::path("ini") / "PTZ.ini", std::ios::binary);
    std::ostringstream text;
    text << '\n' << in.rdbuf();
    return text.str();
}

// Every dome's key with the speed it was given: the DomeSet's device ids are 1..n.
bool all_stored(std::size_t domes, uint16_t base) {
    const std::string text = settings_text();
    for (std::size_t i = 0; i < domes; ++i) {
        // Appended, not added: GCC 12 reports a false -Wrestrict for "literal" + std::string.
        std::string line(1, '\n');
        line.append(std::to_string(i + 1)).append(1, '=').append(std::to_string(base + i));
        if (text.find(line) == std::string::npos) return false;
    }
    return true;
}

// Host threads each give their share of the domes one speed; the time of every call.
std::vector<double> set_speeds(DomeSet& set, std::size_t threads, uint16_t base) {
    std::vector<std::vector<double>> perThread(threads);
    std::vector<std::thread> hosts;
    for (std::size_t t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            for (std::size_t i = t; i < set.size(); i += threads) {
                const auto speed = static_cast<uint16_t>(base + i);
                const uint8_t block[2] = {static_cast<uint8_t>(speed & 0xFF), static_cast<uint8_t>(speed >> 8)};
                const int64_t start = now_ns();
                (void)set.dome(i)->PtzControl(kSetSpeed, block, 2);
                perThread[t].push_back(ns_to_us(now_ns() - start));
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    std::vector<double> all;
    for (const auto& times : perThread) all.insert(all.end(), times.begin(), times.end());
    return all;
}

// Waits for every speed in the file, noting the most threads seen meanwhile.
double wait_for_file(std::size_t domes, uint16_t base, int64_t since, std::size_t& mostThreads) {
    for (;;) {
        mostThreads = std::max(mostThreads, thread_count());
        if (all_stored(domes, base)) return ns_to_ms(now_ns() - since);
        if (ns_to_ms(now_ns() - since) > 600000) return -1;
        pause_ms(5);
    }
}

#ifndef _WIN32
// Another process that holds the file's lock from lock() until let_go(). Forked before the
// domes are made: a fork copies the page tables and makes every page shared copy-on-write, so a
// fork of the process with its domes would charge the host threads' first writes to each page
// (page faults) to the speed changes it measures.
struct LockHolder {
    pid_t pid = -1;
    int command = -1;
    int answer = -1;
    bool start() {
        int commands[2], answers[2];
        if (::pipe(commands) != 0 || ::pipe(answers) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            ::close(commands[1]);  // or the read below never sees the end
            ::close(answers[0]);
            char order = 0;
            if (::read(commands[0], &order, 1) != 1) ::_exit(0);
            const int fd = ::open("ini/PTZ.ini", O_RDWR | O_CREAT, 0644);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (::write(answers[1], &ok, 1) != 1) ::_exit(1);
            (void)::read(commands[0], &order, 1);
            ::_exit(0);
        }
        ::close(commands[0]);
        ::close(answers[1]);
        command = commands[1];
        answer = answers[0];
        return pid > 0;
    }
    bool lock() {
        const char order = 'l';
        char ok = 'n';
        return command >= 0 && ::write(command, &order, 1) == 1 && ::read(answer, &ok, 1) == 1 && ok == 'y';
    }
    void let_go() {
        if (command >= 0) ::close(command);
        if (answer >= 0) ::close(answer);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        command = answer = pid = -1;
    }
};
#endif

}  // namespace

bool measure_settings(std::size_t domes, std::size_t threads, Json& out) {
    const fs::path previous = fs::current_path();
    std::string name = "vesk-settings-";
    name.append(std::to_string(now_ns()));
    const fs::path folder = fs::temp_directory_path() / name;
    fs::create_directories(folder / "ini");
    fs::current_path(folder);
    bool ok = true;
#ifndef _WIN32
    LockHolder holder;
    const bool holderStarted = holder.start();
#endif
    {
        DomeSet set(domes, 1);
        for (std::size_t i = 0; i < domes && ok; ++i) ok = set.add() != nullptr;
        pause_ms(200);  // the domes' workers have started
        const std::size_t before = thread_count();
        std::size_t most = before;

        const int64_t start = now_ns();
        const std::vector<double> calls = set_speeds(set, threads, 1000);
        const double toDisk = wait_for_file(domes, 1000, start, most);
        ok = ok && toDisk >= 0;
        std::string section = "settings_";
        section.append(std::to_string(domes));
        out.begin(section)
            .field("domes", static_cast<double>(domes))
            .field("host_threads", static_cast<double>(threads))
            .field("saving_threads", static_cast<double>(most - before))
            .field("ms_until_all_in_file", toDisk)
            .field("set_speed_us", summarize(calls));
#ifndef _WIN32
        if (holderStarted && holder.lock()) {
            const std::vector<double> locked = set_speeds(set, threads, 3000);
            pause_ms(2000);  // the saver keeps trying meanwhile
            const int64_t letGo = now_ns();
            holder.let_go();
            std::size_t ignored = 0;
            const double afterLock = wait_for_file(domes, 3000, letGo, ignored);
            out.field("set_speed_us_lock_held_elsewhere", summarize(locked))
                .field("ms_until_all_in_file_after_lock_let_go", afterLock);
        }
#endif
        out.end();
        set.release_all();
    }
#ifndef _WIN32
    holder.let_go();
#endif
    fs::current_path(previous);
    fs::remove_all(folder);
    return ok;
}

}  // namespace vesk::bench
