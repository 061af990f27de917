#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_host.h"
#include "support/eventually.h"
#include "support/temp_workdir.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kLargestId = 18446744073709551615ull;

// Far beyond any write the driver leaves to its saver (a few hundred milliseconds), short of
// a hang.
constexpr auto kSaveBound = std::chrono::seconds(20);

// "id=value", as a settings line holds it. (Appended, not added: GCC 12 warns wrongly about
// a literal added to a temporary string.)
std::string entry(uint64_t deviceId, long value) {
    std::string text = std::to_string(deviceId);
    text.append("=").append(std::to_string(value));
    return text;
}

// The text as a UTF-16 file with its byte-order mark, in either byte order.
std::string utf16_file(const std::u16string& text, bool littleEndian) {
    std::string bytes = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t unit : text) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        bytes.push_back(littleEndian ? low : high);
        bytes.push_back(littleEndian ? high : low);
    }
    return bytes;
}

#ifdef _WIN32
// The same text's code units, without a mark: to look for inside a UTF-16 file.
std::string utf16_units(const std::u16string& text, bool littleEndian) {
    return utf16_file(text, littleEndian).substr(2);
}
#endif

class SettingsFile : public testing::Test {
protected:
    uint16_t speed_word_of_new_dome(uint64_t deviceId) {
        PtzDriverInterface* driver = host.create(deviceId);
        EXPECT_NE(driver, nullptr);
        if (driver == nullptr) return 0;
        const uint16_t value = *static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0));
        host.release(driver);
        return value;
    }

    void set_speed(PtzDriverInterface* driver, uint8_t first, uint8_t second) {
        const uint8_t speeds[2] = {first, second};
        ASSERT_EQ(driver->PtzControl(160, speeds, 2), 0);
    }

    // The value of a key of the [Vesk] section as the file holds it now; -1 when it has none.
    long stored_value(uint64_t deviceId) const {
        // Appended, not added: GCC 12 reports a false -Wrestrict for "literal" + std::string.
        std::string text(1, '\n');
        text += workdir.read_settings();
        std::string key(1, '\n');
        key += std::to_string(deviceId);
        key += '=';
        const std::string::size_type at = text.find(key);
        return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size()));
    }

    // The file may be written after PtzControl returns: waits for the value to show.
    bool wait_for_stored_value(uint64_t deviceId, long expected) const {
        return eventually([&] { return stored_value(deviceId) == expected; }, kSaveBound);
    }

    // Waits for a write left to the dome's saver: true once the file holds the text.
    bool wait_for_settings(const std::string& text) const { return workdir.wait_for_settings(text); }

    TempWorkdir workdir;
    RecordingHost host;
};

TEST_F(SettingsFile, MissingFileSectionOrKeyGivesTheDefault) {
    EXPECT_EQ(speed_word_of_new_dome(5), 20046) << "no file";
    workdir.write_settings("[Other]\n5=818\n");
    EXPECT_EQ(speed_word_of_new_dome(5), 20046) << "no section";
    workdir.write_settings("[Vesk]\n6=818\n");
    EXPECT_EQ(speed_word_of_new_dome(5), 20046) << "no key";
}

TEST_F(SettingsFile, NoFolderGivesTheDefaultAndIsNeverCreated) {
    TempWorkdir bare(false);
    PtzDriverInterface* driver = host.create_addressed(5, 1, 1);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(*static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), 20046);
    set_speed(driver, 10, 20);
    EXPECT_EQ(*static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), 10 + 256 * 20) << "applies in memory";
    EXPECT_FALSE(std::filesystem::exists(bare.path() / "ini"));
}

TEST_F(SettingsFile, StoredValueIsCutToItsLow16Bits) {
    const std::pair<const char*, uint16_t> table[] = {
        {"818", 818}, {"65535", 0xFFFF}, {"65536", 0}, {"65537", 1}, {"0", 0}};
    for (auto [stored, expected] : table) {
        workdir.write_settings(std::string("[Vesk]\n77=") + stored + "\n");
        EXPECT_EQ(speed_word_of_new_dome(77), expected) << stored;
    }
}

TEST_F(SettingsFile, KeyIsTheDecimalDeviceId) {
    workdir.write_settings("[Vesk]\n0=300\n18446744073709551615=301\n4294967296=302\n");
    EXPECT_EQ(speed_word_of_new_dome(0), 300);
    EXPECT_EQ(speed_word_of_new_dome(kLargestId), 301);
    EXPECT_EQ(speed_word_of_new_dome(1ull << 32), 302) << "high half of the id counts";

    PtzDriverInterface* driver = host.create(kLargestId);
    set_speed(driver, 50, 3);
    host.release(driver);
    EXPECT_NE(workdir.read_settings().find("18446744073709551615=818"), std::string::npos)
        << workdir.read_settings();
}

TEST_F(SettingsFile, WindowsFileIsReadAndKeptByteForByte) {
    const std::string before =
        "; dome speeds\r\n[Other]\r\n12=1\r\n\r\n[VESK]\r\n12 = 4660\r\n13=99\r\n[Tail]\r\nx=y\r\n";
    workdir.write_settings(before);
    PtzDriverInterface* driver = host.create_addressed(12, 1, 1);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(*static_cast<uint16_t*>(driver->GetParam(kSpeedWordParam, 0)), 4660);

    set_speed(driver, 50, 100);
    ASSERT_TRUE(wait_for_settings("25650")) << workdir.read_settings();
    std::string after = workdir.read_settings();
#ifdef _WIN32
    // The system's profile writer owns the file's layout (it may drop blank lines); every
    // other entry must survive it.
    for (const char* kept : {"; dome speeds", "[Other]\r\n12=1\r\n", "\r\n13=99\r\n[Tail]\r\nx=y\r\n"})
        EXPECT_NE(after.find(kept), std::string::npos) << kept << " in " << after;
#else
    EXPECT_EQ(after.substr(0, before.find("[VESK]\r\n") + 8), before.substr(0, before.find("[VESK]\r\n") + 8));
    EXPECT_EQ(after.substr(after.find("\r\n13=99")), "\r\n13=99\r\n[Tail]\r\nx=y\r\n");
#endif
    EXPECT_EQ(speed_word_of_new_dome(12), 25650);
}

// Files written by other editors: a UTF-8 byte-order mark, or old Mac line ends. The system's
// profile functions read both; so does the driver, and a speed change rewrites the one entry.
TEST_F(SettingsFile, ByteOrderMarkAndCarriageReturnLineEndsAreRead) {
    const std::pair<const char*, std::string> files[] = {
        {"byte-order mark", "\xEF\xBB\xBF[Vesk]\r\n21=818\r\n22=5\r\n"},
        {"CR line ends", "[Vesk]\r21=818\r22=5\r"},
        {"byte-order mark and CR", "\xEF\xBB\xBF[Vesk]\r21=818\r22=5\r"},
    };
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        workdir.write_settings(content);
        EXPECT_EQ(speed_word_of_new_dome(21), 818);
        EXPECT_EQ(speed_word_of_new_dome(22), 5);

        PtzDriverInterface* driver = host.create(21);
        set_speed(driver, 20, 30);
        host.release(driver);
        const std::string after = workdir.read_settings();
        EXPECT_EQ(after.find("[Vesk]"), after.rfind("[Vesk]")) << "one section only: " << after;
        EXPECT_EQ(speed_word_of_new_dome(21), 20 + 256 * 30) << after;
        EXPECT_EQ(speed_word_of_new_dome(22), 5) << after;
    }
}

TEST_F(SettingsFile, SameDeviceIdSharesOneKey) {
    PtzDriverInterface* first = host.create(9);
    PtzDriverInterface* second = host.create(9);
    set_speed(first, 1, 2);
    set_speed(second, 3, 4);
    ASSERT_TRUE(wait_for_stored_value(9, 3 + 256 * 4)) << workdir.read_settings();
    EXPECT_EQ(speed_word_of_new_dome(9), 3 + 256 * 4);
    host.release(first);
    host.release(second);
    EXPECT_EQ(stored_value(9), 3 + 256 * 4) << "the later change stays";
}

TEST_F(SettingsFile, ConcurrentSpeedChangesOfDifferentDomesAllSurvive) {
    constexpr int kDomes = 16;
    constexpr int kWrites = 40;
    std::vector<PtzDriverInterface*> drivers;
    for (int i = 0; i < kDomes; ++i) drivers.push_back(host.create_addressed(1000 + i, 1, i));
    std::vector<std::thread> writers;
    for (int i = 0; i < kDomes; ++i)
        writers.emplace_back([&, i] {
            for (int n = 1; n <= kWrites; ++n) {
                const uint8_t speeds[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(i)};
                drivers[i]->PtzControl(160, speeds, 2);
            }
        });
    for (auto& writer : writers) writer.join();
    for (int i = 0; i < kDomes; ++i) {
        EXPECT_TRUE(wait_for_settings(std::string("\n").append(entry(1000 + i, kWrites + 256 * i))))
            << "dome " << i << ":\n" << workdir.read_settings();
    }
    for (int i = 0; i < kDomes; ++i)
        EXPECT_EQ(speed_word_of_new_dome(1000 + i), kWrites + 256 * i) << "dome " << i;
}

// Several threads change one dome's speed at once: whichever change comes last, the file ends
// with the speed the dome has, not an older one whose write came late. Each round starts the
// threads together, as one round catches a late write only now and then.
TEST_F(SettingsFile, ConcurrentSpeedChangesOfOneDomeLeaveItsSpeedInTheFile) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    PtzDriverInterface* dome = host.create_addressed(61, 1, 1);
    ASSERT_NE(dome, nullptr);
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                set_speed(dome, static_cast<uint8_t>(round + 1), static_cast<uint8_t>(t + 1));
            });
        for (auto& writer : writers) writer.join();
        const uint16_t speed = *static_cast<uint16_t*>(dome->GetParam(1, 0));
        ASSERT_TRUE(wait_for_stored_value(61, speed))
            << "round " << round << ": the dome's speed is " << speed << ", the file holds "
            << stored_value(61);
    }
}

// Release right after a burst of changes, whose last ones wait for the saver: Release writes
// that save (the file's lock is free) before it frees the object, and it is in the file when
// Release returns. Under the address sanitizer this also shows the saver never touches the
// freed object.
TEST_F(SettingsFile, ReleaseWritesASavePending) {
    for (const uint8_t last : {33, 44, 55}) {
        SCOPED_TRACE(static_cast<int>(last));
        PtzDriverInterface* driver = host.create_addressed(91, 1, 1);
        ASSERT_NE(driver, nullptr);
        for (uint8_t first = 1; first <= 5; ++first) set_speed(driver, first, 2);
        set_speed(driver, last, 3);
        host.release(driver);
        EXPECT_NE(workdir.read_settings().find(entry(91, last + 256 * 3)), std::string::npos)
            << workdir.read_settings();
    }
}

// A stream of changes on one dome is written a few times a second, not once per change, and
// the file ends with the last one.
TEST_F(SettingsFile, StreamOfChangesEndsWithTheLastValue) {
    PtzDriverInterface* driver = host.create_addressed(92, 1, 1);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->PtzControl(kUp, nullptr, 0), kHandled);
    for (int n = 0; n < 50; ++n) set_speed(driver, static_cast<uint8_t>(n), static_cast<uint8_t>(100 - n));
    EXPECT_TRUE(wait_for_settings(entry(92, 49 + 256 * 51))) << workdir.read_settings();
    EXPECT_EQ(speed_word_of_new_dome(92), 49 + 256 * 51);
}

// A file brought from a Windows install in UTF-16 (either byte order, with its mark) is read,
// and written back in UTF-16, every other entry kept.
TEST_F(SettingsFile, Utf16FileIsReadAndWrittenInUtf16) {
    const std::u16string before =
        u"; caf\u00e9 \U0001F600\r\n[Other]\r\nname=\u00c5s\r\n[Vesk]\r\n61=818\r\n62=5\r\n";
    const std::u16string after =
        u"; caf\u00e9 \U0001F600\r\n[Other]\r\nname=\u00c5s\r\n[Vesk]\r\n61=7700\r\n62=5\r\n";
    for (const bool littleEndian : {true, false}) {
        SCOPED_TRACE(littleEndian ? "little-endian" : "big-endian");
        workdir.write_settings(utf16_file(before, littleEndian));
        EXPECT_EQ(speed_word_of_new_dome(61), 818);
        EXPECT_EQ(speed_word_of_new_dome(62), 5);

        PtzDriverInterface* driver = host.create(61);
        ASSERT_NE(driver, nullptr);
        set_speed(driver, 20, 30);
        host.release(driver);
        const std::string written = workdir.read_settings();
#ifdef _WIN32
        // The system's writer owns the layout; the encoding and every entry must survive it.
        EXPECT_EQ(written.substr(0, 2), utf16_file(u"", littleEndian));
        for (const char16_t* kept : {u"; caf\u00e9 \U0001F600", u"name=\u00c5s", u"61=7700", u"62=5"})
            EXPECT_NE(written.find(utf16_units(kept, littleEndian)), std::string::npos);
#else
        EXPECT_EQ(written, utf16_file(after, littleEndian));
#endif
        EXPECT_EQ(speed_word_of_new_dome(61), 20 + 256 * 30);
        EXPECT_EQ(speed_word_of_new_dome(62), 5);
    }
}

// A file of 16 MiB (hosts keep their own sections in it) is read, and its entry rewritten.
TEST_F(SettingsFile, SixteenMebibyteFileIsReadAndWritten) {
    std::string filler;
    for (int i = 0; filler.size() < (std::size_t{16} << 20); ++i)
        filler.append("k").append(std::to_string(i)).append("=another host setting\r\n");
    const std::string head = "[Other]\r\n" + filler + "[Vesk]\r\n71=";
    workdir.write_settings(head + "818\r\n72=5\r\n");
    EXPECT_EQ(speed_word_of_new_dome(71), 818);

    PtzDriverInterface* driver = host.create(71);
    ASSERT_NE(driver, nullptr);
    set_speed(driver, 20, 30);
    host.release(driver);
    // The saver's own write of a file this size may outlast Release's wait for the lock on a
    // loaded machine; the speed then lands with it.
    ASSERT_TRUE(wait_for_stored_value(71, 20 + 256 * 30));
    EXPECT_EQ(speed_word_of_new_dome(71), 20 + 256 * 30);
    EXPECT_EQ(speed_word_of_new_dome(72), 5);
#ifndef _WIN32  // the system's writer owns the layout
    const std::string written = workdir.read_settings();
    EXPECT_EQ(written.size(), head.size() + 4 + 8);
    EXPECT_EQ(written.compare(0, head.size(), head), 0) << "the other entries are kept";
#endif
}

}  // namespace
}  // namespace vesk::test
