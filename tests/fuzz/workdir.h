#ifndef VESK_TESTS_FUZZ_WORKDIR_H
#define VESK_TESTS_FUZZ_WORKDIR_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vesk::fuzz {

// Moves the process into a fresh folder with ini/ under it, where the driver keeps its settings,
// and removes the folder when the process exits normally. A memory-backed folder where there is
// one: each settings write is flushed to disk, which would otherwise bound the rate of runs.
inline void enter_scratch_folder(const char* name) {
    static std::filesystem::path folder;
    std::error_code ignored;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ignored) ? "/dev/shm" : std::filesystem::temp_directory_path();
    folder = base / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "ini");
    std::filesystem::current_path(folder);
    std::atexit([] {
        std::error_code ignoredToo;
        std::filesystem::remove_all(folder, ignoredToo);
    });
}

}  // namespace vesk::fuzz

#endif
