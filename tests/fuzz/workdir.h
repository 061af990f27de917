#ifndef VESK_TESTS_FUZZ_WORKDIR_H
#define VESK_TESTS_FUZZ_WORKDIR_H

#include <filesystem>
#include <string>
#include <unistd.h>

namespace vesk::fuzz {

// Moves the process into a fresh folder with ini/ under it, where the driver keeps its settings.
// A memory-backed folder where there is one: each settings write is flushed to disk, which would
// otherwise bound the rate of executions.
inline void enter_scratch_folder(const char* name) {
    std::error_code ignored;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ignored) ? "/dev/shm" : std::filesystem::temp_directory_path();
    const auto folder = base / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "ini");
    std::filesystem::current_path(folder);
}

}  // namespace vesk::fuzz

#endif
