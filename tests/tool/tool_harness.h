// Starting the vesk program and its simulated dome in tests, and reading their logs.
#ifndef VESK_TESTS_TOOL_HARNESS_H
#define VESK_TESTS_TOOL_HARNESS_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

namespace vesk::test {

inline const std::string kVesk = VESK_TOOL;

// A fresh folder of this test alone, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::path(testing::TempDir()) / "vesk-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// `vesk dome --pty` with the path of its pseudo-terminal.
struct SimulatedDome {
    std::unique_ptr<ChildProcess> process;
    std::string path;

    explicit SimulatedDome(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"dome", "--pty"};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(kVesk, args);
        const std::regex listening("listening on (/dev/\\S+)");
        EXPECT_TRUE(process->wait_for_output([&](const std::string& out) {
            std::smatch match;
            if (!std::regex_search(out, match, listening)) return false;
            path = match[1];  // copied while the output is locked
            return true;
        })) << process->err();
    }
};

// A device the test can take away and bring back: a link to a simulated dome's terminal.
struct LinkedDome {
    std::filesystem::path link;
    std::unique_ptr<SimulatedDome> dome;

    explicit LinkedDome(std::filesystem::path at) : link(std::move(at)) {}
    void plug() {
        dome = std::make_unique<SimulatedDome>();
        std::filesystem::path fresh = link;
        fresh += ".new";
        std::filesystem::create_symlink(dome->path, fresh);
        std::filesystem::rename(fresh, link);
    }
    // The link goes first, as the device node of an unplugged adapter does: a link left to a
    // terminal number that is free again could lead a bridge to a simulated dome of another
    // test, which takes that number next.
    void unplug() {
        std::filesystem::remove(link);
        dome->process->send_signal(SIGTERM);
        EXPECT_TRUE(dome->process->wait_exit().has_value());
    }
};

// The bytes of every line that matches pattern (its first group holds the hex), in order.
inline std::vector<uint8_t> logged_bytes(const std::string& log, const std::string& pattern) {
    const std::regex line(pattern);
    std::vector<uint8_t> bytes;
    for (const std::string& text : lines_of(log)) {
        std::smatch match;
        if (!std::regex_search(text, match, line)) continue;
        const std::string hex = match[1];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
    }
    return bytes;
}

// What the host handed to the line: "dome   1  repeat  02 01 ..." lines of `vesk run`.
inline std::vector<uint8_t> host_bytes(const std::string& log) {
    return logged_bytes(log, R"(dome +\d+  (?:direct|repeat)  ((?:[0-9A-F]{2} )*[0-9A-F]{2}))");
}

// What the simulated dome received as frames: "rx dome   1  02 01 ..." lines.
inline std::vector<uint8_t> dome_bytes(const std::string& log) {
    return logged_bytes(log, R"(rx dome +\d+  ((?:[0-9A-F]{2} )*[0-9A-F]{2}))");
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace vesk::test

#endif
