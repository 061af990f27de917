// The settings file shipped as an example in the Windows package is one the driver reads,
// and keeps intact when it stores a speed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/recording_host.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExampleSettingsFile, GivesDomeOneItsSpeedAndSurvivesASpeedChange) {
    TempWorkdir dir;
    const std::string example = read_file(VESK_EXAMPLE_SETTINGS_FILE);
    ASSERT_FALSE(example.empty());
    dir.write_settings(example);

    RecordingHost host;
    PtzDriverInterface* dome = host.create_addressed(1, 1, 1);
    ASSERT_NE(dome, nullptr);
    EXPECT_EQ(*static_cast<const uint16_t*>(dome->GetParam(kSpeedWordParam, 0)), 0x3232) << "50 % and 50 %";
    PtzDriverInterface* other = host.create(2);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(*static_cast<const uint16_t*>(other->GetParam(kSpeedWordParam, 0)), 20046) << "no entry: default";

    const uint8_t speeds[2] = {10, 90};
    ASSERT_EQ(dome->PtzControl(kSetSpeed, speeds, sizeof speeds), kHandled);
    EXPECT_TRUE(dir.wait_for_settings("1=23050"));
    const std::string stored = dir.read_settings();
    EXPECT_NE(stored.find("1=23050"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("1=12850"), std::string::npos) << stored;
    // Every comment line of the example is still there.
    std::istringstream lines(example);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == ';') {
            EXPECT_NE(stored.find(line), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace vesk::test
