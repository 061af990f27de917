/*
 * Keeps client changes to the preset names on top of the config's names and saves them to a file.
 * The constructor reads earlier changes from the file; of() and lowest_free() apply the changes to
 * the config's list each time they are called. set() and remove() build a changed copy, write it
 * through replace_file() and only then keep it, so a failed write leaves the names as they were.
 * One mutex guards the changes across calls.
 */
#include "tools/onvif/preset_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vesk::tool::onvif {
namespace {

// Loops because write() may write only part of the text; EINTR retries the same chunk, and a write
// of zero bytes counts as failure so the loop cannot spin forever.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Replaces path with text so that a crash leaves either the old file or the whole new one.
void replace_file(const std::string& path, const std::string& text) {
    // O_TRUNC clears a ".new" file left over from an earlier crash, and O_NOFOLLOW makes open fail
    // if that name is a symbolic link.
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) throw PresetNamesError("cannot write " + temporary + ": " + std::strerror(errno));
    // The data is flushed to disk before the rename, so the name never points at a file whose
    // contents are not yet on disk.
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        throw PresetNamesError("cannot write " + temporary + ": " + std::strerror(writeError));
    }
    // rename() replaces path in one step when both names are on the same file system, which they
    // are because the temporary file sits beside it.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temporary.c_str());
        throw PresetNamesError("cannot replace " + path + ": " + why);
    }
    // Flushing the folder makes the rename itself durable; a path with no folder part means the
    // working folder, and a folder that cannot be opened is skipped without error.
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

bool is_acceptable_preset_name(const std::string& name) {
    // The size is counted in bytes, not characters, and bytes 0x80 and above pass, so UTF-8 names
    // are accepted.
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

PresetNames::PresetNames(std::string path, int reservedPreset, PresetDefaults defaults)
    : path_(std::move(path)), reservedPreset_(reservedPreset), defaults_(std::move(defaults)) {
    if (path_.empty()) return;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        // A missing file just means no changes yet, so the config's names stand.
        if (errno == ENOENT) return;
        throw PresetNamesError("cannot read " + path_ + ": " + std::strerror(errno));
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Each line must be DOME<TAB>NUMBER<TAB>NAME; "d1\t7\tGate" gives changes_[{"d1",7}] =
        // "Gate", and "d1\t3\t" records preset 3 as removed.
        if (line.empty()) continue;
        const std::size_t first = line.find('\t');
        const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        int preset = 0;
        bool good = second != std::string::npos;
        if (good) {
            const std::string digits = line.substr(first + 1, second - first - 1);
            // At most three digits keeps stoi in range; the 1..255 bound is checked below.
            good = !digits.empty() && digits.size() <= 3 &&
                   digits.find_first_not_of("0123456789") == std::string::npos;
            if (good) preset = std::stoi(digits);
        }
        const std::string name = good ? line.substr(second + 1) : std::string();
        // first == 0 rejects an empty dome key; an empty name is allowed because it marks a
        // removal.
        if (!good || preset < kFirstPreset || preset > kLastPreset || first == 0 ||
            (!name.empty() && !is_acceptable_preset_name(name))) {
            throw PresetNamesError(path_ + ":" + std::to_string(number) +
                                   ": expected DOME<TAB>NUMBER 1-255<TAB>NAME");
        }
        // A later line for the same dome and number overwrites an earlier one.
        changes_[{line.substr(0, first), preset}] = name;
    }
}

PresetList PresetNames::listed(const std::string& dome, const Changes& changes) const {
    PresetList out;
    if (const auto named = defaults_.named.find(dome);
        named != defaults_.named.end() && !named->second.empty()) {
        out = named->second;
    } else {
        // Example: with no config names and unnamedCount 8, this gives presets 1..8 named "Preset
        // 1".."Preset 8"; the count never goes past 255.
        for (int n = kFirstPreset; n <= defaults_.unnamedCount && n <= kLastPreset; ++n) {
            out.emplace(n, "Preset " + std::to_string(n));
        }
    }
    // Preset numbers start at 1, so lower_bound at {dome, 0} finds this dome's first change; the
    // loop stops at the next dome's key. With {d,3}:"" and {d,12}:"Door", the list becomes
    // 1,2,4..8 plus 12 "Door".
    for (auto change = changes.lower_bound({dome, 0});
         change != changes.end() && change->first.first == dome; ++change) {
        if (change->second.empty()) {
            out.erase(change->first.second);
        } else {
            out[change->first.second] = change->second;
        }
    }
    return out;
}

PresetList PresetNames::of(const std::string& dome) const {
    std::lock_guard guard(lock_);
    return listed(dome, changes_);
}

std::optional<int> PresetNames::lowest_free(const std::string& dome) const {
    std::lock_guard guard(lock_);
    const PresetList names = listed(dome, changes_);
    // Example: with presets 1..8 listed and the home reserved, the result is 9; it is null only
    // when every number other than the reserved one is named.
    for (int n = kFirstPreset; n <= kLastPreset; ++n) {
        if (n != reservedPreset_ && !names.contains(n)) return n;
    }
    return std::nullopt;
}

void PresetNames::save(const Changes& changes) const {
    // With no path, the changes live in memory only and nothing is written.
    if (path_.empty()) return;
    std::ostringstream text;
    // Removals are written too, as lines with an empty name, so a preset named by the config stays
    // removed after a restart.
    for (const auto& [key, name] : changes) {
        text << key.first << '\t' << key.second << '\t' << name << '\n';
    }
    replace_file(path_, text.str());
}

void PresetNames::set(const std::string& dome, int number, const std::string& name) {
    std::lock_guard guard(lock_);
    // The new changes are saved from a copy first, so if save() throws, changes_ is unchanged.
    // Holding the lock during the write keeps two writers from interleaving.
    auto changed = changes_;
    changed[{dome, number}] = name;
    save(changed);
    changes_ = std::move(changed);
}

bool PresetNames::remove(const std::string& dome, int number) {
    std::lock_guard guard(lock_);
    if (!listed(dome, changes_).contains(number)) return false;
    auto changed = changes_;
    // An empty name, rather than erasing the key, is what hides a preset that the config or the
    // unnamed range lists.
    changed[{dome, number}] = "";
    save(changed);
    changes_ = std::move(changed);
    return true;
}

}  // namespace vesk::tool::onvif
