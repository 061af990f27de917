#include "support/temp_workdir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vesk::test {

TempWorkdir::TempWorkdir(bool withIniFolder) : previous_(std::filesystem::current_path()) {
    static std::atomic<unsigned> sequence{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("vesk-test-" + std::to_string(stamp) + "-" + std::to_string(sequence++));
    std::filesystem::create_directories(path_);
    if (withIniFolder) std::filesystem::create_directory(path_ / "ini");
    std::filesystem::current_path(path_);
}

TempWorkdir::~TempWorkdir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void TempWorkdir::write_settings(const std::string& content) const {
    std::ofstream out(settings_file(), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempWorkdir::read_settings() const {
    std::ifstream in(settings_file(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool TempWorkdir::wait_for_settings(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_settings().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vesk::test
