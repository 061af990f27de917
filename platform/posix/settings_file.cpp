// The settings file on POSIX: a reader and a line-preserving writer for INI files that may
// have been written on Windows, with the same name matching and integer reading rules.

#include "platform/settings_file.h"

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::platform {
namespace {

// The settings file holds a few lines per dome; anything far larger is not ours to rewrite.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

// Blanks as the Windows profile parser sees them, Ctrl-Z included (DOS end-of-file marker).
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\x1a';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Where a key of a section stands in the text. Only the first section of that name counts,
// and in it the first line of that key, as on Windows.
struct Location {
    bool sectionFound = false;
    bool keyFound = false;
    bool keyHasEquals = false;
    std::size_t valueBegin = 0;   // key found: the value's bytes, blanks around it excluded;
    std::size_t valueEnd = 0;     // without '=', both are the end of the key's name
    std::size_t insertAt = 0;     // section found: just after its last key line or its header
    bool insertNeedsEol = false;  // the line before insertAt is the file's unterminated last
};

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Where the line that starts at pos ends, as the Windows profile reader splits lines: at the
// next line feed, or, when none follows, at the next carriage return (old Mac files).
std::size_t line_break_after(std::string_view text, std::size_t pos) {
    std::size_t newline = text.find('\n', pos);
    return newline != std::string_view::npos ? newline : text.find('\r', pos);
}

// One line of the text, without its line break and the blanks around it.
struct TextLine {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t next = 0;       // where the following line starts
    bool unterminated = false;  // the text's last line, without a line break

    bool blank() const { return begin == end; }
};

TextLine line_at(std::string_view text, std::size_t pos) {
    const std::size_t lineBreak = line_break_after(text, pos);
    TextLine line;
    line.unterminated = lineBreak == std::string_view::npos;
    line.next = line.unterminated ? text.size() : lineBreak + 1;
    line.begin = pos;
    line.end = line.unterminated ? text.size() : lineBreak;
    while (line.begin < line.end && is_blank(text[line.begin])) ++line.begin;
    while (line.end > line.begin && is_blank(text[line.end - 1])) --line.end;
    return line;
}

// The name in a section header ("[name]", blanks around the name dropped); none for any other
// line.
std::optional<std::string_view> section_header(std::string_view text, const TextLine& line) {
    if (text[line.begin] != '[') return std::nullopt;
    const std::size_t close = text.substr(line.begin, line.end - line.begin).rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim(text.substr(line.begin + 1, close - 1));
}

// Where the value of a key line stands: after '=' and the blanks behind it; a line without '='
// has an empty value at its end.
void locate_value(std::string_view text, const TextLine& line, std::size_t nameEnd,
                  Location& loc) {
    if (nameEnd == line.end) {
        loc.valueBegin = loc.valueEnd = line.end;
        return;
    }
    loc.keyHasEquals = true;
    std::size_t v = nameEnd + 1;
    while (v < line.end && is_blank(text[v])) ++v;
    loc.valueBegin = v;
    loc.valueEnd = line.end;
}

Location locate(std::string_view text, std::string_view section, std::string_view key) {
    Location loc;
    bool inSection = false;
    std::size_t pos = text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark
                          ? kUtf8ByteOrderMark.size()
                          : 0;
    while (pos < text.size()) {
        const TextLine line = line_at(text, pos);
        pos = line.next;
        if (line.blank()) continue;

        if (const std::optional<std::string_view> name = section_header(text, line)) {
            if (inSection) break;
            if (equal_nocase(*name, section)) {
                inSection = true;
                loc.sectionFound = true;
                loc.insertAt = line.next;
                loc.insertNeedsEol = line.unterminated;
            }
            continue;
        }
        if (!inSection || text[line.begin] == ';') continue;

        loc.insertAt = line.next;
        loc.insertNeedsEol = line.unterminated;
        const std::size_t equals = text.substr(line.begin, line.end - line.begin).find('=');
        const std::size_t nameEnd = equals == std::string_view::npos ? line.end : line.begin + equals;
        if (!equal_nocase(trim(text.substr(line.begin, nameEnd - line.begin)), key)) continue;

        loc.keyFound = true;
        locate_value(text, line, nameEnd, loc);
        return loc;
    }
    return loc;
}

// The Windows profile reader drops one pair of matching quotes around a value.
std::string_view strip_quotes(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// The Windows integer conversion behind its profile reader: leading control characters and
// blanks, one sign, a lower-case 0b/0o/0x prefix, then digits of that base up to the first
// other character, accumulated with 32-bit wrap-around.
uint32_t parse_windows_uint(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    uint32_t base = 10;
    if (i + 1 < s.size() && s[i] == '0') {
        switch (s[i + 1]) {
            case 'b': base = 2; break;
            case 'o': base = 8; break;
            case 'x': base = 16; break;
            default: break;
        }
        if (base != 10) i += 2;
    }
    uint32_t total = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        uint32_t digit = 36;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'Z') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        }
        if (digit >= base) break;
        total = total * base + digit;
    }
    return negative ? 0u - total : total;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool valid_names(std::string_view section, std::string_view key) {
    return !section.empty() && !key.empty() && !has_line_break(section) && !has_line_break(key) &&
           key.find('=') == std::string_view::npos && key.front() != ';' && key.front() != '[';
}

// Lines added to a file end as its first line does; a new file gets the native ending.
std::string_view line_ending_of(std::string_view text) {
    std::size_t lineBreak = text.find_first_of("\r\n");
    if (lineBreak == std::string_view::npos || text[lineBreak] == '\n') return "\n";
    return text.substr(lineBreak + 1, 1) == "\n" ? "\r\n" : "\r";
}

// The line break for lines added at pos. The reader ends a line at a carriage return only when
// no line feed follows it, so a line feed added after carriage-return-only lines would join them
// into one line, and a lone carriage return added before a line feed would join the added line
// to the next: added lines end in a line feed wherever one follows, and in a carriage return
// after carriage-return-only lines.
std::string_view line_ending_at(std::string_view text, std::size_t pos) {
    const std::string_view style = line_ending_of(text);
    if (text.find('\n', pos) != std::string_view::npos) return style == "\r" ? "\r\n" : style;
    const std::size_t lastFeed = text.rfind('\n');
    const std::size_t tail = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
    if (text.substr(tail, pos - tail).find('\r') != std::string_view::npos) return "\r";
    return style;
}

bool ends_with_line_break(std::string_view text) {
    return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

std::string with_value(std::string_view text, std::string_view section, std::string_view key,
                       std::string_view value) {
    Location loc = locate(text, section, key);
    std::string_view eol = line_ending_at(text, loc.sectionFound ? loc.insertAt : text.size());
    std::string out;
    out.reserve(text.size() + section.size() + key.size() + value.size() + 8);
    if (loc.keyFound) {
        out.append(text.substr(0, loc.valueBegin));
        if (!loc.keyHasEquals) out.push_back('=');
        out.append(value);
        out.append(text.substr(loc.valueEnd));
    } else if (loc.sectionFound) {
        out.append(text.substr(0, loc.insertAt));
        if (loc.insertNeedsEol) out.append(eol);
        out.append(key).append("=").append(value).append(eol);
        out.append(text.substr(loc.insertAt));
    } else {
        out.append(text);
        if (!text.empty() && !ends_with_line_break(text) && text != kUtf8ByteOrderMark) out.append(eol);
        out.append("[").append(section).append("]").append(eol);
        out.append(key).append("=").append(value).append(eol);
    }
    return out;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failed close (the last chance to see a write error) is reported.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

enum class ReadResult { Ok, Missing, Failed };

ReadResult read_whole_file(const char* path, std::string& text, mode_t* mode) {
    // Non-blocking, so that a FIFO or device in the file's place is refused below instead of
    // waited on; a regular file reads the same either way.
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
        return ReadResult::Failed;
    }
    if (mode != nullptr) *mode = st.st_mode & 07777;
    text.clear();
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadResult::Failed;
        if (n == 0) return ReadResult::Ok;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileBytes) return ReadResult::Failed;
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Writes the new content beside the file and renames it over the file, so that a reader or a
// crash sees either the whole old file or the whole new one. The temporary's name is fixed:
// the caller holds the writers' lock, so a leftover one is from a writer that died.
bool replace_file(const std::string& path, std::string_view content, bool existed, mode_t mode) {
    std::string temp = path + ".tmp";
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return false;
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                             existed ? mode : 0666));
    if (fd.get() < 0) return false;
    bool written = write_all(fd.get(), content) && (!existed || ::fchmod(fd.get(), mode) == 0) &&
                   ::fsync(fd.get()) == 0;
    if (!fd.close() || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself lasts only once the folder is on disk; the file is replaced either way.
    FileDescriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return true;
}

// The file may be a symbolic link to where the host keeps its settings: the write goes where
// the links lead, and the links stay. Empty when they lead nowhere (a loop, a name too long).
std::string link_target(std::string path) {
    constexpr int kMaxLinks = 40;  // as the kernel allows in one path
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length < 0) return errno == EINVAL || errno == ENOENT ? path : std::string();
        if (static_cast<std::size_t>(length) == sizeof target) return {};
        const std::string_view link(target, static_cast<std::size_t>(length));
        path = link.front() == '/' ? std::string(link) : folder_of(path) + "/" + std::string(link);
    }
    return {};
}

// Serialises writers of this process; the lock file below serialises processes.
std::mutex gWriterMutex;

// flock on a separate file: the settings file itself is replaced by each write, so a lock on
// it would guard an inode that is no longer the file.
bool lock_writers(const std::string& path, int& fd) {
    fd = ::open((path + ".lock").c_str(),
                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

const char* speed_settings_file() { return "./ini/PTZ.ini"; }

uint32_t read_profile_uint(const char* section, const char* key, uint32_t fallback,
                           const char* file) {
    if (section == nullptr || key == nullptr || file == nullptr) return fallback;
    std::string_view sectionName = trim(section);
    std::string_view keyName = trim(key);
    if (sectionName.empty() || keyName.empty()) return fallback;

    std::string text;
    if (read_whole_file(file, text, nullptr) != ReadResult::Ok) return fallback;
    Location loc = locate(text, sectionName, keyName);
    if (!loc.keyFound) return fallback;
    std::string_view value =
        strip_quotes(std::string_view(text).substr(loc.valueBegin, loc.valueEnd - loc.valueBegin));
    if (value.empty()) return fallback;
    return parse_windows_uint(value);
}

bool write_profile_string(const char* section, const char* key, const char* value,
                          const char* file) {
    if (section == nullptr || key == nullptr || value == nullptr || file == nullptr ||
        *file == '\0') {
        return false;
    }
    std::string_view sectionName = trim(section);
    std::string_view keyName = trim(key);
    std::string_view valueText = value;
    if (!valid_names(sectionName, keyName) || has_line_break(valueText)) return false;

    try {
        const std::string path = link_target(file);
        if (path.empty()) return false;
        std::lock_guard<std::mutex> processGuard(gWriterMutex);
        int lockFd = -1;
        bool locked = lock_writers(path, lockFd);
        FileDescriptor lockGuard(lockFd);
        if (!locked) return false;

        std::string text;
        mode_t mode = 0;
        ReadResult read = read_whole_file(path.c_str(), text, &mode);
        if (read == ReadResult::Failed) return false;
        bool existed = read == ReadResult::Ok;

        std::string updated = with_value(text, sectionName, keyName, valueText);
        if (existed && updated == text) return true;
        return replace_file(path, updated, existed, mode);
    } catch (...) {  // out of memory or a failed lock: report, never throw to the driver
        return false;
    }
}

}  // namespace vesk::platform
