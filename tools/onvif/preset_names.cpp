#include "tools/onvif/preset_names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vesk::tool::onvif {

bool is_acceptable_preset_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

PresetNames::PresetNames(std::string path, int reservedPreset)
    : path_(std::move(path)), reservedPreset_(reservedPreset) {
    if (path_.empty()) return;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return;
        throw PresetNamesError("cannot read " + path_ + ": " + std::strerror(errno));
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        const std::size_t first = line.find('\t');
        const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        int preset = 0;
        bool good = second != std::string::npos;
        if (good) {
            const std::string digits = line.substr(first + 1, second - first - 1);
            good = !digits.empty() && digits.size() <= 3 &&
                   digits.find_first_not_of("0123456789") == std::string::npos;
            if (good) preset = std::stoi(digits);
        }
        const std::string name = good ? line.substr(second + 1) : std::string();
        if (!good || preset < kFirstPreset || preset > kLastPreset || first == 0 ||
            !is_acceptable_preset_name(name)) {
            throw PresetNamesError(path_ + ":" + std::to_string(number) +
                                   ": expected DOME<TAB>NUMBER 1-255<TAB>NAME");
        }
        names_[{line.substr(0, first), preset}] = name;
    }
}

std::map<int, std::string> PresetNames::of(const std::string& dome) const {
    std::lock_guard guard(lock_);
    std::map<int, std::string> out;
    for (const auto& [key, name] : names_) {
        if (key.first == dome) out.emplace(key.second, name);
    }
    return out;
}

std::optional<int> PresetNames::lowest_free(const std::string& dome) const {
    std::lock_guard guard(lock_);
    for (int n = kFirstPreset; n <= kLastPreset; ++n) {
        if (n != reservedPreset_ && !names_.contains({dome, n})) return n;
    }
    return std::nullopt;
}

void PresetNames::save(const std::map<std::pair<std::string, int>, std::string>& names) const {
    if (path_.empty()) return;
    std::ostringstream text;
    for (const auto& [key, name] : names) {
        text << key.first << '\t' << key.second << '\t' << name << '\n';
    }
    const std::string temporary = path_ + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text.str();
        out.flush();
        if (!out) throw PresetNamesError("cannot write " + temporary + ": " + std::strerror(errno));
    }
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::remove(temporary.c_str());
        throw PresetNamesError("cannot replace " + path_ + ": " + why);
    }
}

void PresetNames::set(const std::string& dome, int number, const std::string& name) {
    std::lock_guard guard(lock_);
    auto changed = names_;
    changed[{dome, number}] = name;
    save(changed);
    names_ = std::move(changed);
}

bool PresetNames::remove(const std::string& dome, int number) {
    std::lock_guard guard(lock_);
    auto changed = names_;
    if (changed.erase({dome, number}) == 0) return false;
    save(changed);
    names_ = std::move(changed);
    return true;
}

}  // namespace vesk::tool::onvif
