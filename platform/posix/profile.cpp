// Placeholder reader/writer; replaced by the full INI implementation.
#include "platform/profile.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vesk::platform {

const char* speed_settings_file() { return "./ini/PTZ.ini"; }

uint32_t read_profile_uint(const char* section, const char* key, uint32_t fallback, const char* file) {
    std::ifstream in(file);
    std::string line, current;
    while (std::getline(in, line)) {
        // Drops the carriage return of Windows line endings, so "key=5\r" still reads as 5.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The name runs from after '[' to the first ']'; with no ']' the length is npos - 1, so
        // the rest of the line is taken.
        if (!line.empty() && line[0] == '[') { current = line.substr(1, line.find(']') - 1); continue; }
        auto eq = line.find('=');
        // Section and key match exactly, case and blanks included; strtoll's result is narrowed,
        // so "-1" gives 4294967295 and text without digits gives 0.
        if (current == section && eq != std::string::npos && line.substr(0, eq) == key)
            return static_cast<uint32_t>(std::strtoll(line.c_str() + eq + 1, nullptr, 10));
    }
    // A missing file, section or key ends here.
    return fallback;
}

bool write_profile_string(const char* section, const char* key, const char* value, const char* file) {
    std::ifstream in(file);
    std::stringstream out;
    std::string line, current;
    bool done = false, inSection = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            // The section ends without the key: it is added before the next header.
            if (inSection && !done) { out << key << '=' << value << '\n'; done = true; }
            current = line.substr(1, line.find(']') - 1);
            inSection = current == section;
        } else if (inSection && !done && line.substr(0, line.find('=')) == key) {
            out << key << '=' << value << '\n'; done = true; continue;
        }
        out << line << '\n';
    }
    // Either the section was the last one, so the key goes at the end, or it was never seen, so a
    // new section is added.
    if (!done) { if (!inSection) out << '[' << section << "]\n"; out << key << '=' << value << '\n'; }
    std::ofstream o(file, std::ios::trunc);
    o << out.str();
    return static_cast<bool>(o);
}

}  // namespace vesk::platform
