/*
 * Tests the profile reader and writer against raw bytes: read_profile_uint looks up a key in a
 * section and gives back its number or the caller's fallback, while write_profile_string and
 * write_profile_value change a single entry in the file. Each case runs in its own empty working
 * directory, and settings() makes the ini/ folder that the relative settings path needs. spill and
 * slurp move exact bytes in and out, so every expected file is compared byte for byte. The
 * parameterized suites pin down how values are parsed, how lines are split and how edits are made.
 * The other tests cover permissions, bad arguments, size bounds, lock waits, UTF-16, concurrent
 * writers, writers killed mid-write and links.
 */
#include "platform/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_workdir.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

// A fallback that no test file holds, so getting it back shows the reader found nothing; one check
// also passes 7, showing the fallback is whatever the caller gives.
constexpr uint32_t kFallback = 20046;

// Binary mode keeps line ends untranslated; a missing file opens no stream and so yields an empty
// string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any earlier content, so the file holds exactly these bytes and nothing more.
void spill(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sorted so that the listing does not depend on the order in which the directory returns its
// entries.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Each case runs in its own empty directory, made the current one, as the driver resolves the
// settings file against the current directory.
class ProfileTest : public ::testing::Test {
protected:
    // The settings file, with its folder made.
    std::string settings() {
        // The writer does not create this folder (see MissingFolderFailsAndCreatesNothing), so
        // every case that writes needs it first; making a folder that already exists is not an
        // error.
        fs::create_directory("ini");
        return speed_settings_file();
    }

    test::TempWorkdir workdir_{false};
};

TEST_F(ProfileTest, SettingsFileFollowsTheCurrentDirectory) {
    // The path is relative, so which file it names depends on the directory the process is in at
    // the time of the call.
    EXPECT_STREQ(speed_settings_file(), "./ini/PTZ.ini");

    ASSERT_TRUE(write_profile_string("Vesk", "1", "818", settings().c_str()));
    EXPECT_EQ(read_profile_uint("Vesk", "1", kFallback, speed_settings_file()), 818u);

    // Inside a fresh folder with no ini/ below it, the same path points nowhere: the read gives
    // the fallback, the write fails, and the emptiness check shows that neither one created
    // anything.
    fs::create_directory("elsewhere");
    fs::current_path("elsewhere");
    EXPECT_EQ(read_profile_uint("Vesk", "1", kFallback, speed_settings_file()), kFallback);
    EXPECT_FALSE(write_profile_string("Vesk", "1", "5", speed_settings_file()));
    EXPECT_TRUE(fs::is_empty("."));
}

// content nullptr means the file is never made, which differs from an empty string, which makes a
// file of zero bytes.
struct FallbackCase {
    const char* name;
    const char* content;  // nullptr: no file
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class ProfileFallbackTest : public ProfileTest,
                            public ::testing::WithParamInterface<FallbackCase> {};

// Checking with two different fallbacks shows that the result really is the fallback that was
// passed in, not a stored value that happens to match.
TEST_P(ProfileFallbackTest, GivesTheFallback) {
    std::string file = settings();
    if (GetParam().content != nullptr) spill(file, GetParam().content);
    EXPECT_EQ(read_profile_uint("Vesk", "18", kFallback, file.c_str()), kFallback);
    EXPECT_EQ(read_profile_uint("Vesk", "18", 7, file.c_str()), 7u);
}

// Key 18 in Vesk is absent in each case: 180 only starts with 18, a key before any section or
// under a later section does not count, an empty, blank or empty quoted value counts as nothing,
// and a line without = or behind a ; is no entry.
INSTANTIATE_TEST_SUITE_P(
    Missing, ProfileFallbackTest,
    ::testing::Values(
        FallbackCase{"NoFile", nullptr},
        FallbackCase{"EmptyFile", ""},
        FallbackCase{"NoSection", "[Other]\r\n18=5\r\n"},
        FallbackCase{"NoKey", "[Vesk]\r\n19=5\r\n"},
        FallbackCase{"KeyIsPrefixOfOther", "[Vesk]\r\n180=5\r\n1=5\r\n"},
        FallbackCase{"KeyBeforeAnySection", "18=5\r\n[Vesk]\r\n"},
        FallbackCase{"KeyInLaterSection", "[Vesk]\r\n[Other]\r\n18=5\r\n"},
        FallbackCase{"EmptyValue", "[Vesk]\r\n18=\r\n"},
        FallbackCase{"BlankValue", "[Vesk]\r\n18 =   \t\r\n"},
        FallbackCase{"EmptyQuotedValue", "[Vesk]\r\n18=\"\"\r\n"},
        FallbackCase{"NoEquals", "[Vesk]\r\n18\r\n"},
        FallbackCase{"CommentedOut", "[Vesk]\r\n;18=5\r\n"},
        FallbackCase{"CommentedSection", ";[Vesk]\r\n18=5\r\n"}),
    [](const auto& param) { return std::string(param.param.name); });

struct NumberCase {
    const char* value;
    uint32_t expected;
};

// Quoted, so that leading spaces and an empty value show up in the failure message.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class ProfileNumberTest : public ProfileTest, public ::testing::WithParamInterface<NumberCase> {};

// The integer forms the Windows profile reader accepts, and what it makes of the others.
TEST_P(ProfileNumberTest, ReadsAsWindowsDoes) {
    std::string file = settings();
    // The value goes in raw after 18=, so signs, spaces and quotes reach the reader exactly as
    // written.
    spill(file, std::string("[Vesk]\r\n18=") + GetParam().value + "\r\n");
    EXPECT_EQ(read_profile_uint("Vesk", "18", kFallback, file.c_str()), GetParam().expected)
        << "value \"" << GetParam().value << "\"";
}

// Worked: -1 wraps to 0xFFFFFFFF and 4294967297 (2^32+1) wraps to 1. Parsing stops at the first
// non-digit, so 12abc gives 12, 42A94967297 gives 42 and 4 2 gives 4. Only lowercase 0x, 0b and 0o
// mark a base, so 0X1F gives 0. A sign has to touch the digits, so - 5 gives 0. A surrounding pair
// of quotes is dropped, a lone quote gives 0, and text after the number, such as ;note, is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Forms, ProfileNumberTest,
    ::testing::Values(NumberCase{"818", 818}, NumberCase{"  42", 42}, NumberCase{"0", 0},
                      NumberCase{"-1", 0xFFFFFFFFu}, NumberCase{"+7", 7}, NumberCase{"0x1F", 31},
                      NumberCase{"0x1f", 31}, NumberCase{"-0x10", 0xFFFFFFF0u},
                      NumberCase{"0X1F", 0}, NumberCase{"0b101", 5}, NumberCase{"0o17", 15},
                      NumberCase{"0x", 0}, NumberCase{"12abc", 12}, NumberCase{"4 2", 4},
                      NumberCase{"42A94967297", 42}, NumberCase{"65536", 65536},
                      NumberCase{"65537", 65537}, NumberCase{"4294967296", 0},
                      NumberCase{"4294967297", 1}, NumberCase{"-4294967297", 0xFFFFFFFFu},
                      NumberCase{"abc", 0}, NumberCase{"B4294967297", 0}, NumberCase{"+", 0},
                      NumberCase{"- 5", 0}, NumberCase{"\"42\"", 42}, NumberCase{"'7'", 7},
                      NumberCase{"\"", 0}, NumberCase{"5 ;note", 5}));

struct LineCase {
    const char* name;
    const char* content;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ProfileLineTest : public ProfileTest, public ::testing::WithParamInterface<LineCase> {};

// Lines as the Windows profile reader splits them: at line feeds, and at carriage returns only
// after the file's last line feed. Each file holds 18 in [Vesk] as 5 and decoys elsewhere.
TEST_P(ProfileLineTest, SplitsLinesAsWindowsDoes) {
    std::string file = settings();
    spill(file, GetParam().content);
    EXPECT_EQ(read_profile_uint("Vesk", "18", kFallback, file.c_str()), 5u);
}

// Worked: with no line feed at all, each \r ends a line. In "[Vesk]\r18=7\n18=5\n", "[Vesk]\r18=7"
// is a single line that still opens Vesk, so 18=7 is no key there. In the last case, \r splits
// lines after the final \n, so 18=5 stands alone under Vesk while 18=7 stays in Other. The leading
// three bytes of the first case are skipped before the first line.
INSTANTIATE_TEST_SUITE_P(
    Ends, ProfileLineTest,
    ::testing::Values(
        LineCase{"ByteOrderMark", "\xEF\xBB\xBF[Vesk]\r\n18=5\r\n"},
        LineCase{"CarriageReturnsOnly", "[Other]\r18=7\r[Vesk]\r18=5\r"},
        LineCase{"CarriageReturnBeforeLineFeedIsInsideALine", "[Vesk]\r18=7\n18=5\n"},
        LineCase{"CarriageReturnsAfterLastLineFeed", "[Other]\n18=7\n[Vesk]\r18=5"}),
    [](const auto& param) { return std::string(param.param.name); });

// Sections and keys match without regard to case and with spaces trimmed on both sides, in the
// file and in the arguments. The first 18 under Vesk wins over the later 18=3, and the commented
// 18=2 is skipped.
TEST_F(ProfileTest, ReadsAWindowsFile) {
    std::string file = settings();
    spill(file,
          "; dome speeds\r\n"
          "[Other]\r\n"
          "18=1\r\n"
          "\r\n"
          "  [ vESK ]  \r\n"
          "; 18=2\r\n"
          "  18   =   818  \r\n"
          "AbC=0x10\r\n"
          "18=3\r\n"
          "\r\n"
          "[Last]\r\n"
          "18=4\r\n");
    EXPECT_EQ(read_profile_uint("Vesk", "18", kFallback, file.c_str()), 818u);
    EXPECT_EQ(read_profile_uint("VESK", "abc", kFallback, file.c_str()), 16u);
    EXPECT_EQ(read_profile_uint(" vesk ", " aBc ", kFallback, file.c_str()), 16u);
    EXPECT_EQ(read_profile_uint("other", "18", kFallback, file.c_str()), 1u);
    EXPECT_EQ(read_profile_uint("Last", "18", kFallback, file.c_str()), 4u);
}

// after is the whole expected file, byte for byte; before nullptr means no file exists.
struct WriteCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ProfileWriteTest : public ProfileTest, public ::testing::WithParamInterface<WriteCase> {};

// Only the key's own line changes (or one line is added); every other byte stays.
TEST_P(ProfileWriteTest, ChangesOnlyTheKey) {
    // Reading back with strtoul in base 10 checks that the value written also reads as that
    // number; in NewFile, 65535 must read back as 65535.
    const WriteCase& c = GetParam();
    std::string file = settings();
    if (c.before != nullptr) spill(file, c.before);

    ASSERT_TRUE(write_profile_string(c.section, c.key, c.value, file.c_str()));

    EXPECT_EQ(slurp(file), c.after);
    EXPECT_EQ(read_profile_uint(c.section, c.key, kFallback, file.c_str()),
              static_cast<uint32_t>(std::strtoul(c.value, nullptr, 10)));
}

// A CRLF file with comments, blank lines, spaces around = and a tab after a value, a section
// spelled in lower case, and a last line of non-text bytes that must pass through untouched.
constexpr const char* kWindowsFile =
    "; dome speeds\r\n"
    "[Other]\r\n"
    "18=1\r\n"
    "\r\n"
    "[vesk]\r\n"
    " 7 = 100 \r\n"
    "18 = 20046\t\r\n"
    "; last dome\r\n"
    "19=3\r\n"
    "\r\n"
    "; about the next one\r\n"
    "[Last]\r\n"
    "x=\xC3\xA9\xFF\r\n";

// Worked: replacing 20046 keeps " = " and the tab. 20=5 goes after 19=3, ahead of the blank line
// and the comment that precede [Last]. A key with no = ("18  ") becomes "18=5  ". New lines take
// the file's line end: \r\n, \n, or \r after the last line feed, though a line added above a line
// feed ends in \r\n. An unterminated last line is closed first. Empty and new files use \n.
INSTANTIATE_TEST_SUITE_P(
    Edits, ProfileWriteTest,
    ::testing::Values(
        WriteCase{"ReplaceValueInCrlfFile", kWindowsFile, "Vesk", "18", "818",
                  "; dome speeds\r\n[Other]\r\n18=1\r\n\r\n[vesk]\r\n 7 = 100 \r\n"
                  "18 = 818\t\r\n; last dome\r\n19=3\r\n\r\n; about the next one\r\n"
                  "[Last]\r\nx=\xC3\xA9\xFF\r\n"},
        WriteCase{"AddKeyAfterLastKeyOfSection", kWindowsFile, "VESK", "20", "5",
                  "; dome speeds\r\n[Other]\r\n18=1\r\n\r\n[vesk]\r\n 7 = 100 \r\n"
                  "18 = 20046\t\r\n; last dome\r\n19=3\r\n20=5\r\n\r\n; about the next one\r\n"
                  "[Last]\r\nx=\xC3\xA9\xFF\r\n"},
        WriteCase{"AddSectionAtEndOfCrlfFile", kWindowsFile, "Vesk2", "18", "818",
                  "; dome speeds\r\n[Other]\r\n18=1\r\n\r\n[vesk]\r\n 7 = 100 \r\n"
                  "18 = 20046\t\r\n; last dome\r\n19=3\r\n\r\n; about the next one\r\n"
                  "[Last]\r\nx=\xC3\xA9\xFF\r\n[Vesk2]\r\n18=818\r\n"},
        WriteCase{"AddKeyToLfFile", "[Vesk]\n1=2\n", "Vesk", "3", "4", "[Vesk]\n1=2\n3=4\n"},
        WriteCase{"AddKeyToHeaderOnlySection", "[Vesk]\r\n[B]\r\n", "Vesk", "1", "2",
                  "[Vesk]\r\n1=2\r\n[B]\r\n"},
        WriteCase{"AddKeyAfterUnterminatedLastLine", "[Vesk]\r\n1=2", "Vesk", "3", "4",
                  "[Vesk]\r\n1=2\r\n3=4\r\n"},
        WriteCase{"AddSectionAfterUnterminatedLastLine", "[A]\nb=c", "Vesk", "1", "2",
                  "[A]\nb=c\n[Vesk]\n1=2\n"},
        WriteCase{"FillEmptyValue", "[Vesk]\r\n18=\r\n", "Vesk", "18", "5", "[Vesk]\r\n18=5\r\n"},
        WriteCase{"KeyWithoutEquals", "[Vesk]\r\n18  \r\n", "Vesk", "18", "5",
                  "[Vesk]\r\n18=5  \r\n"},
        WriteCase{"KeepsKeySpelling", "[VESK]\r\nAbc=1\r\n", "vesk", "ABC", "2",
                  "[VESK]\r\nAbc=2\r\n"},
        WriteCase{"FirstOfDuplicateKeys", "[Vesk]\n18=1\n18=2\n", "Vesk", "18", "3",
                  "[Vesk]\n18=3\n18=2\n"},
        WriteCase{"NotAPrefixMatch", "[Vesk]\n180=1\n", "Vesk", "18", "2", "[Vesk]\n180=1\n18=2\n"},
        WriteCase{"SameValueKeepsFile", "[Vesk]\r\n18=818\r\n", "Vesk", "18", "818",
                  "[Vesk]\r\n18=818\r\n"},
        // Added lines must not join lines the reader splits at carriage returns (a line feed
        // after them), nor end in a carriage return that a later line feed makes part of a line.
        WriteCase{"AddSectionAfterCarriageReturnLines", "; x\n[A]\rb=1\r", "Vesk", "18", "818",
                  "; x\n[A]\rb=1\r[Vesk]\r18=818\r"},
        WriteCase{"AddKeyAmongCarriageReturnLines", "; x\n[Vesk]\r1=2\r", "Vesk", "3", "4",
                  "; x\n[Vesk]\r1=2\r3=4\r"},
        WriteCase{"AddKeyAfterUnterminatedCarriageReturnLine", "; x\n[Vesk]\r1=2", "Vesk", "3", "4",
                  "; x\n[Vesk]\r1=2\r3=4\r"},
        WriteCase{"AddKeyAboveALineFeed", "[Vesk]\rx\n[B]\n5=6\n", "Vesk", "1", "2",
                  "[Vesk]\rx\n1=2\r\n[B]\n5=6\n"},
        WriteCase{"AddKeyToCarriageReturnFile", "[Vesk]\r1=2\r", "Vesk", "3", "4",
                  "[Vesk]\r1=2\r3=4\r"},
        WriteCase{"EmptyFile", "", "Vesk", "18", "818", "[Vesk]\n18=818\n"},
        WriteCase{"NewFile", nullptr, "Vesk", "18446744073709551615", "65535",
                  "[Vesk]\n18446744073709551615=65535\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// The file is set to mode 0664 and a tight umask is in force during the write, so a mode taken
// from the umask instead of from the old file would show up in the check below.
TEST_F(ProfileTest, WriteKeepsTheFilePermissions) {
    std::string file = settings();
    spill(file, "[Vesk]\n18=1\n");
    const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::group_write |
                             fs::perms::others_read;
    fs::permissions(file, shared);
    // The umask applies to the whole process, so the result is saved and the umask restored before
    // any assertion can end the test early.
    mode_t oldMask = ::umask(077);

    bool written = write_profile_string("Vesk", "18", "2", file.c_str());
    ::umask(oldMask);

    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status(file).permissions(), shared);
}

// No settings() call here, so ini/ does not exist; neither the default path nor a deeper missing
// path may be created by the writer.
TEST_F(ProfileTest, MissingFolderFailsAndCreatesNothing) {
    EXPECT_FALSE(write_profile_string("Vesk", "18", "818", speed_settings_file()));
    EXPECT_FALSE(write_profile_string("Vesk", "18", "818", "no/such/folder/PTZ.ini"));
    EXPECT_TRUE(fs::is_empty("."));
}

// Each refused call would either lack a part of an entry or produce a line that reads back
// differently: a key holding =, a leading ; or brackets, a section or value containing a line
// break. The file must keep its bytes through all of them, and reads with a null argument give the
// fallback.
TEST_F(ProfileTest, BadCallsFailAndChangeNothing) {
    std::string file = settings();
    const std::string before = "[Vesk]\r\n18=1\r\n";
    spill(file, before);
    const char* f = file.c_str();

    EXPECT_FALSE(write_profile_string(nullptr, "18", "2", f));
    EXPECT_FALSE(write_profile_string("Vesk", nullptr, "2", f));
    EXPECT_FALSE(write_profile_string("Vesk", "18", nullptr, f));
    EXPECT_FALSE(write_profile_string("Vesk", "18", "2", nullptr));
    EXPECT_FALSE(write_profile_string("Vesk", "18", "2", ""));
    EXPECT_FALSE(write_profile_string("", "18", "2", f));
    EXPECT_FALSE(write_profile_string("Vesk", "  ", "2", f));
    // A value that breaks the line would add a section of its own to the file.
    EXPECT_FALSE(write_profile_string("Vesk", "18", "2\r\n[Evil]", f));
    EXPECT_FALSE(write_profile_string("Vesk", "18=1", "2", f));
    EXPECT_FALSE(write_profile_string("Vesk", ";18", "2", f));
    EXPECT_FALSE(write_profile_string("Vesk", "[18]", "2", f));
    EXPECT_FALSE(write_profile_string("Ve\nsk", "18", "2", f));
    EXPECT_EQ(slurp(file), before);

    EXPECT_EQ(read_profile_uint(nullptr, "18", kFallback, f), kFallback);
    EXPECT_EQ(read_profile_uint("Vesk", nullptr, kFallback, f), kFallback);
    EXPECT_EQ(read_profile_uint("Vesk", "18", kFallback, nullptr), kFallback);
}

// Far past any settings file, the bound keeps what is plainly not one out of memory.
TEST_F(ProfileTest, OversizedFileIsNotRewritten) {
    // 65u << 20 is 65 × 1,048,576 = 68,157,440 bytes of ';' after the entry.
    std::string file = settings();
    const std::string before = "[Vesk]\n18=1\n" + std::string(65u << 20, ';') + "\n";
    spill(file, before);

    EXPECT_FALSE(write_profile_string("Vesk", "18", "2", file.c_str()));

    // EXPECT_TRUE over == keeps gtest from printing 65 MiB if the check fails.
    EXPECT_TRUE(slurp(file) == before) << "the file changed";
}

// Counts how often the writer asks for the value: only once it holds the lock.
class CountedValue final : public ProfileValue {
public:
    explicit CountedValue(const char* text) : text_(text) {}
    const char* text() override {
        ++asked;
        return text_;
    }
    int asked = 0;

private:
    // Points at a string literal in each test, which outlives the object.
    const char* text_;
};

// A writer waits for the file's lock no longer than it is told, writes nothing then, and
// does not ask for the value it would have written; once the lock is free it writes.
TEST_F(ProfileTest, WriterWaitsForTheLockNoLongerThanItsBound) {
    std::string file = settings();
    const std::string before = "[Vesk]\n18=1\n";
    spill(file, before);
    // A separate open of the settings file itself takes an exclusive flock, so any writer that
    // locks the same file finds it held.
    const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    CountedValue value("2");
    // Busy with asked still 0 shows the value is fetched only after the lock is taken; a bound of
    // 0 still makes one attempt, as the write after the close shows.
    EXPECT_EQ(write_profile_value("Vesk", "18", value, file.c_str(), 30), WriteResult::Busy);
    EXPECT_EQ(value.asked, 0);
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(write_profile_value("Vesk", "18", value, file.c_str(), 0), WriteResult::Busy);

    ::close(holder);
    // With the holder's descriptor closed its lock is gone, and the same zero bound now succeeds,
    // asking for the value exactly once.
    EXPECT_EQ(write_profile_value("Vesk", "18", value, file.c_str(), 0), WriteResult::Written);
    EXPECT_EQ(value.asked, 1);
    EXPECT_EQ(slurp(file), "[Vesk]\n18=2\n");
}

// Starts with the byte order mark for the chosen order, then stores each code unit as two bytes,
// low byte first when little-endian.
std::string utf16(const std::u16string& text, bool littleEndian) {
    std::string bytes = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t unit : text) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        bytes.push_back(littleEndian ? low : high);
        bytes.push_back(littleEndian ? high : low);
    }
    return bytes;
}

struct Utf16Case {
    const char* name;
    std::u16string before;
    std::u16string after;
    std::string oddTail;  // a last byte that makes no code unit
};

void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class ProfileUtf16Test : public ProfileTest, public ::testing::WithParamInterface<Utf16Case> {};

// A UTF-16 file is read in UTF-16 and rewritten in UTF-16, in its own byte order, every other
// unit as it was: characters beyond the first plane, a surrogate without its pair, an odd
// last byte.
TEST_P(ProfileUtf16Test, IsReadAndWrittenInUtf16) {
    const Utf16Case& c = GetParam();
    std::string file = settings();
    // Both byte orders run over the same file; each round spills it fresh, so one order's writes
    // cannot leak into the other.
    for (const bool littleEndian : {true, false}) {
        SCOPED_TRACE(littleEndian ? "little-endian" : "big-endian");
        spill(file, utf16(c.before, littleEndian) + c.oddTail);
        EXPECT_EQ(read_profile_uint("Vesk", "18", kFallback, file.c_str()), 818u);
        EXPECT_EQ(read_profile_uint("Vesk", "19", kFallback, file.c_str()), 5u);
        ASSERT_TRUE(write_profile_string("Vesk", "18", "7700", file.c_str()));
        // The whole byte string must match, so every unit outside the changed value, and the odd
        // tail, survives the rewrite.
        EXPECT_TRUE(slurp(file) == utf16(c.after, littleEndian) + c.oddTail);
        EXPECT_EQ(read_profile_uint("Vesk", "18", kFallback, file.c_str()), 7700u);
        // Adding key 20 checks that an inserted line is encoded in the file's UTF-16 as well, and
        // that 19 still reads after it.
        ASSERT_TRUE(write_profile_string("Vesk", "20", "3", file.c_str()));
        EXPECT_EQ(read_profile_uint("Vesk", "20", kFallback, file.c_str()), 3u) << "an added key";
        EXPECT_EQ(read_profile_uint("Vesk", "19", kFallback, file.c_str()), 5u);
    }
}

// OtherScripts includes a character that takes a surrogate pair, UnpairedSurrogates a lone high
// and a lone low surrogate, and OddLastByte uses LF-only lines with one stray byte after the last
// unit.
INSTANTIATE_TEST_SUITE_P(
    Files, ProfileUtf16Test,
    ::testing::Values(
        Utf16Case{"Plain", u"[Vesk]\r\n18=818\r\n19=5\r\n", u"[Vesk]\r\n18=7700\r\n19=5\r\n", ""},
        Utf16Case{"OtherScripts",
                  u"; caf\u00e9 \u65e5\u672c \U0001F600\r\n[\u00c5]\r\n18=1\r\n[Vesk]\r\n18=818\r\n19=5\r\n",
                  u"; caf\u00e9 \u65e5\u672c \U0001F600\r\n[\u00c5]\r\n18=1\r\n[Vesk]\r\n18=7700\r\n19=5\r\n", ""},
        Utf16Case{"UnpairedSurrogates", u"; \xD800x\xDC00\r\n[Vesk]\r\n18=818\r\n19=5\r\n",
                  u"; \xD800x\xDC00\r\n[Vesk]\r\n18=7700\r\n19=5\r\n", ""},
        Utf16Case{"OddLastByte", u"[Vesk]\n18=818\n19=5\n", u"[Vesk]\n18=7700\n19=5\n", "\x41"}),
    [](const auto& param) { return std::string(param.param.name); });

// Every writer's entries survive the others', and a reader never sees a half-written file.
TEST_F(ProfileTest, ConcurrentThreadsKeepEveryEntry) {
    // The fixed key is written before the threads start, so any read that misses 12345 means the
    // reader saw a file in the middle of a rewrite.
    std::string file = settings();
    ASSERT_TRUE(write_profile_string("Vesk", "fixed", "12345", file.c_str()));
    constexpr int kThreads = 16;
    constexpr int kWrites = 20;

    std::atomic<bool> writing{true};
    std::atomic<int> badReads{0};
    std::thread reader([&] {
        while (writing.load()) {
            if (read_profile_uint("Vesk", "fixed", kFallback, file.c_str()) != 12345u) ++badReads;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failedWrites{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            std::string key = "t" + std::to_string(t);
            for (int i = 1; i <= kWrites; ++i) {
                // The value encodes thread and round: thread 3's last write is 3020, so the final
                // reads show that each thread's last write survived every other thread's rewrites.
                std::string value = std::to_string(t * 1000 + i);
                if (!write_profile_string("Vesk", key.c_str(), value.c_str(), file.c_str())) {
                    ++failedWrites;
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    // Cleared only after every writer has joined, so the reader watches the whole span of writing.
    writing = false;
    reader.join();

    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        std::string key = "t" + std::to_string(t);
        EXPECT_EQ(read_profile_uint("Vesk", key.c_str(), kFallback, file.c_str()),
                  static_cast<uint32_t>(t * 1000 + kWrites))
            << key;
    }
}

TEST_F(ProfileTest, ConcurrentProcessesKeepEveryEntry) {
    std::string file = settings();
    constexpr int kProcesses = 4;
    constexpr int kWrites = 40;

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Separate processes share no memory, so only the file lock can keep their rewrites apart.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string key = "p" + std::to_string(p);
            bool ok = true;
            for (int i = 1; i <= kWrites; ++i) {
                // The call comes before && ok, so every write still runs after one has failed.
                ok = write_profile_string("Vesk", key.c_str(), std::to_string(i).c_str(),
                                          file.c_str()) && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    for (int p = 0; p < kProcesses; ++p) {
        std::string key = "p" + std::to_string(p);
        EXPECT_EQ(read_profile_uint("Vesk", key.c_str(), kFallback, file.c_str()),
                  static_cast<uint32_t>(kWrites))
            << key;
    }
}

// A writer killed at any moment leaves the old file or the new one, whole, and never blocks
// the next writer.
TEST_F(ProfileTest, KilledWriterLeavesAWholeFile) {
    std::string file = settings();
    // Enough other content that a kill often lands inside a write.
    std::string filler;
    // 2000 filler lines in each of two sections make every rewrite long enough that a kill often
    // lands inside one.
    for (int i = 0; i < 2000; ++i) filler += "k" + std::to_string(i) + "=some other setting\r\n";
    const std::string head = "[Other]\r\n" + filler + "[Vesk]\r\n18=";
    const std::string tail = "\r\n[Last]\r\n" + filler;
    spill(file, head + "0" + tail);

    // A fixed seed makes the kill delays repeat from run to run.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUs(0, 3000);
    uint32_t stored = 0;
    for (int round = 0; round < 200; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            // Reports each value once its write has returned.
            for (uint32_t v = stored + 1;; ++v) {
                if (!write_profile_string("Vesk", "18", std::to_string(v).c_str(),
                                          file.c_str()) ||
                    ::write(pipeFds[1], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
                    ::_exit(1);
                }
            }
        }
        ::close(pipeFds[1]);
        // Kill only once the child is writing: after its first completed write.
        pollfd ready{pipeFds[0], POLLIN, 0};
        // Waits up to 10 s for the first report, so the kill comes only after the child has
        // started writing.
        ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "child never wrote";
        ::usleep(static_cast<useconds_t>(delayUs(random)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child ends on its own only through _exit(1) after a failed write or report, so a
        // status that is not a signal means a write failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child failed a write";

        uint32_t lastReported = 0;
        uint32_t v = 0;
        while (::read(pipeFds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) lastReported = v;
        ::close(pipeFds[0]);
        // At least one new value was reported in this round, so the round really wrote.
        ASSERT_GT(lastReported, stored);

        std::string now = slurp(file);
        uint32_t value = read_profile_uint("Vesk", "18", kFallback, file.c_str());
        // Worked: if 57 was the last report, the kill came during the write of 58, so the file
        // holds 57 or 58 and nothing else.
        ASSERT_TRUE(value == lastReported || value == lastReported + 1)
            << "round " << round << ": reported " << lastReported << ", file has " << value;
        // The whole file must be head, value and tail, so no other byte changed or was lost.
        ASSERT_EQ(now, std::string(head).append(std::to_string(value)).append(tail))
            << "round " << round;
        stored = value;
    }
    // At most the lock file and one unfinished temporary beside the file.
    std::vector<std::string> names = entries_of("ini");
    // Only the settings file, PTZ.ini.lock and one PTZ.ini.tmp left by a killed write may remain.
    EXPECT_LE(names.size(), 3u);
    for (const std::string& name : names) {
        EXPECT_TRUE(name == "PTZ.ini" || name == "PTZ.ini.lock" || name == "PTZ.ini.tmp") << name;
    }
}

// The writer keeps to the size the reader takes: a write that would push the file past it is
// refused and changes nothing, one that keeps the file within it is made.
TEST_F(ProfileTest, WriteThatWouldOutgrowTheReadersBoundIsRefused) {
    std::string file = settings();
    const std::string head = "[Vesk]\n18=1\n;";
    // Worked: head is 13 bytes, so the file is 13 + (max − 22) + 1 = max − 8 bytes.
    const std::string before = head + std::string(kMaxSettingsFileBytes - head.size() - 9, ';') + "\n";
    spill(file, before);
    ASSERT_EQ(fs::file_size(file), kMaxSettingsFileBytes - 8);

    CountedValue grows("12345");
    // "19=12345\n" is 9 bytes, which would take the file to max + 1, so it is refused.
    EXPECT_EQ(write_profile_value("Vesk", "19", grows, file.c_str(), 0), WriteResult::Refused);
    EXPECT_TRUE(slurp(file) == before) << "the file changed";

    CountedValue fits("7");
    // Changing 18=1 to 18=7 keeps the size at max − 8, inside the bound.
    EXPECT_EQ(write_profile_value("Vesk", "18", fits, file.c_str(), 0), WriteResult::Written);
    EXPECT_EQ(read_profile_uint("Vesk", "18", kFallback, file.c_str()), 7u);
}

// A file no one may write (as Windows' read-only attribute) is not replaced, not even by a
// user allowed to replace files in its folder (root included): it keeps its bytes, its inode
// and its mode.
TEST_F(ProfileTest, ReadOnlyFileIsNotReplaced) {
    std::string file = settings();
    const std::string before = "[Vesk]\n18=1\n";
    spill(file, before);
    // Mode 0444: no one has write permission, not even the owner.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    struct stat was {};
    ASSERT_EQ(::stat(file.c_str(), &was), 0);

    CountedValue value("2");
    EXPECT_EQ(write_profile_value("Vesk", "18", value, file.c_str(), 0), WriteResult::Refused);
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(slurp(file), before);
    // An unchanged inode shows the file was not replaced by a rename, which a user who can write
    // the folder could otherwise do.
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mode, was.st_mode);
}

// In a folder other users may write, a link another user made is not followed (it could point
// a privileged host at a file only that host may write); a link the host's user or the folder's
// owner made is, and so is any link in a folder only its owner writes.
TEST_F(ProfileTest, LinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
    // lchown to another user needs root, so the test skips without it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a link owned by another user";
    constexpr uid_t kOtherUser = 65534;  // nobody
    struct Case {
        const char* name;
        fs::perms folder;
        uid_t linkOwner;
        WriteResult expected;
        const char* value;
    };
    // shared is 0777 and own is 0755, so only the owner can write the folder.
    const fs::perms shared = fs::perms::all;
    const fs::perms own = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    for (const Case& c : {Case{"another user's link, shared folder", shared, kOtherUser, WriteResult::Refused, "2"},
                          Case{"own link, shared folder", shared, 0, WriteResult::Written, "3"},
                          Case{"another user's link, own folder", own, kOtherUser, WriteResult::Written, "4"}}) {
        SCOPED_TRACE(c.name);
        const std::string file = settings();
        // Removes the regular file so the link can take its name; secret.ini is respilled every
        // round, so rounds do not affect one another.
        fs::remove(file);
        spill("secret.ini", "[Vesk]\n18=1\n");
        fs::permissions("secret.ini", fs::perms::owner_read | fs::perms::owner_write);
        // Relative from inside ini/, so the link points at secret.ini in the working directory.
        fs::create_symlink("../secret.ini", file);
        // lchown changes the owner of the link itself, not of the file it points to.
        ASSERT_EQ(::lchown(file.c_str(), c.linkOwner, c.linkOwner), 0);
        // The folder's mode is set last, after the link has been made inside it.
        fs::permissions("ini", c.folder);

        CountedValue value(c.value);
        EXPECT_EQ(write_profile_value("Vesk", "18", value, file.c_str(), 0), c.expected);
        // The target changes only when the write is allowed; otherwise it keeps its first
        // contents.
        const std::string expected = c.expected == WriteResult::Written ? std::string("[Vesk]\n18=") + c.value + "\n"
                                                                        : "[Vesk]\n18=1\n";
        EXPECT_EQ(slurp("secret.ini"), expected);
        // The link stays a link either way: an allowed write goes through it to the target rather
        // than replacing the link with a regular file.
        EXPECT_TRUE(fs::is_symlink(file));
    }
}

}  // namespace
}  // namespace vesk::platform
