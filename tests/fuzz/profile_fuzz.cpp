// Feeds the settings-file reader and writer arbitrary files and names.
//
// Input: a flags byte, three length bytes (section, key, value), those three texts, then the
// file's content. Whatever the file holds, reading and writing never crash. For names a host's
// driver could use (letters and digits) and a decimal value, the writer must also:
//   succeed, be read back, leave another key's value alone, and change nothing when repeated.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_input.h"
#include "platform/settings_file.h"
#include "workdir.h"

namespace {

using vesk::fuzz::fail;
using vesk::fuzz::Input;

constexpr const char* kFile = "ini/fuzz.ini";
constexpr uint32_t kFallback = 20046;

void spill(const std::string& content) {
    std::ofstream out(kFile, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string slurp() {
    std::ifstream in(kFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Maps any bytes onto a non-empty name of letters and digits.
std::string plain_name(const std::string& raw) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name;
    for (char c : raw) name += kAlphabet[static_cast<unsigned char>(c) % (sizeof kAlphabet - 1)];
    return name.empty() ? "k" : name;
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void check_well_formed_write(const std::string& section, const std::string& key, uint32_t value,
                             const std::string& otherSection, const std::string& otherKey) {
    using vesk::platform::read_profile_uint;
    using vesk::platform::write_profile_string;
    const std::string text = std::to_string(value);
    const uint32_t otherBefore = read_profile_uint(otherSection.c_str(), otherKey.c_str(), kFallback, kFile);

    if (!write_profile_string(section.c_str(), key.c_str(), text.c_str(), kFile)) fail("write refused");
    if (read_profile_uint(section.c_str(), key.c_str(), kFallback, kFile) != value) fail("value not read back");
    if (read_profile_uint(otherSection.c_str(), otherKey.c_str(), kFallback, kFile) != otherBefore)
        fail("another key changed");

    const std::string once = slurp();
    if (!write_profile_string(section.c_str(), key.c_str(), text.c_str(), kFile)) fail("repeated write refused");
    if (slurp() != once) fail("repeating a write changed the file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vesk::fuzz::enter_scratch_folder("vesk-fuzz-profile");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    const uint8_t flags = in.byte();
    const std::size_t sectionLength = in.byte() % 32;
    const std::size_t keyLength = in.byte() % 32;
    const std::size_t valueLength = in.byte() % 32;
    const std::string section = in.bytes(sectionLength);
    const std::string key = in.bytes(keyLength);
    const std::string value = in.bytes(valueLength);
    const std::string content = in.rest();

    (void)std::remove(kFile);
    if ((flags & 1u) == 0) spill(content);

    // Any names, any file: a value or the fallback, never a crash. Names stop at a NUL, as C texts do.
    (void)vesk::platform::read_profile_uint(section.c_str(), key.c_str(), kFallback, kFile);
    if ((flags & 2u) != 0) {
        (void)vesk::platform::write_profile_string(section.c_str(), key.c_str(), value.c_str(), kFile);
        (void)vesk::platform::read_profile_uint(section.c_str(), key.c_str(), kFallback, kFile);
        if ((flags & 1u) == 0) spill(content);
    }

    const std::string plainSection = plain_name(section);
    const std::string plainKey = plain_name(key);
    const std::string otherSection = (flags & 4u) != 0 ? plainSection : plain_name(value);
    std::string otherKey = plain_name(value + "o");
    if (same_name(otherKey, plainKey)) otherKey += "x";
    uint32_t number = 0;
    for (char c : value) number = number * 31u + static_cast<unsigned char>(c);
    check_well_formed_write(plainSection, plainKey, number, otherSection, otherKey);
    return 0;
}
