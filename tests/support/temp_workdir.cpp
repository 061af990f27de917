/*
 * Gives each test its own directory under the system temporary folder and makes it the current
 * directory for the object's lifetime. The constructor saves the previous current directory, and
 * the destructor returns to it before deleting the tree. The settings helpers all go through
 * settings_file(), and wait_for_settings polls read_settings() through eventually().
 */
#include "support/temp_workdir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "support/eventually.h"

namespace vesk::test {

TempWorkdir::TempWorkdir(bool withIniFolder) : previous_(std::filesystem::current_path()) {
    // The clock stamp alone can repeat for objects made in quick succession, so a process-wide
    // counter keeps the names apart.
    static std::atomic<unsigned> sequence{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("vesk-test-" + std::to_string(stamp) + "-" + std::to_string(sequence++));
    std::filesystem::create_directories(path_);
    if (withIniFolder) std::filesystem::create_directory(path_ / "ini");
    std::filesystem::current_path(path_);
}

TempWorkdir::~TempWorkdir() {
    // Errors go into ignored so that a failure here never throws out of the destructor.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void TempWorkdir::write_settings(const std::string& content) const {
    // Truncates, so the file holds exactly content; without an ini/ folder the stream does not
    // open and nothing is written.
    std::ofstream out(settings_file(), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempWorkdir::read_settings() const {
    // A missing file yields an empty string.
    std::ifstream in(settings_file(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool TempWorkdir::wait_for_settings(const std::string& text) const {
    return eventually([&] { return read_settings().find(text) != std::string::npos; });
}

}  // namespace vesk::test
