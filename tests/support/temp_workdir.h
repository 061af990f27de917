#ifndef VESK_TESTS_TEMP_WORKDIR_H
#define VESK_TESTS_TEMP_WORKDIR_H

#include <filesystem>
#include <string>

namespace vesk::test {

// Runs a test in a fresh current directory (with an ini/ folder unless told otherwise), where
// the driver keeps its settings file, and goes back afterwards.
class TempWorkdir {
public:
    explicit TempWorkdir(bool withIniFolder = true);
    ~TempWorkdir();
    TempWorkdir(const TempWorkdir&) = delete;
    TempWorkdir& operator=(const TempWorkdir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path settings_file() const { return path_ / "ini" / "PTZ.ini"; }
    void write_settings(const std::string& content) const;
    std::string read_settings() const;
    // Speeds reach the file after the call that set them returns: true once the file holds
    // text, false when it still does not after a bound far beyond any the saver keeps.
    bool wait_for_settings(const std::string& text) const;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace vesk::test

#endif
