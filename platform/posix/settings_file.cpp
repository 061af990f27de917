// The settings file on POSIX: a reader and a line-preserving writer for INI files that may
// have been written on Windows, with the same name matching and integer reading rules.

#include "platform/settings_file.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/profile_value_lists.h"
#include "utf16_text.h"

namespace vesk::platform {
namespace {

// The settings file holds a few lines per dome, but hosts keep other sections in it too, and
// Windows reads and writes files of any size. The bound only keeps something that is plainly
// not a settings file (a disk image linked there) out of memory; the writer keeps to it too, so
// that a write never makes the file one the reader refuses.
constexpr std::size_t kMaxFileBytes = kMaxSettingsFileBytes;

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
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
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

// The whole of a regular file, from its start; Failed for anything else or anything too large.
ReadResult read_open_file(int fd, std::string& bytes, mode_t* mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
        return ReadResult::Failed;
    }
    if (mode != nullptr) *mode = st.st_mode & 07777;
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadResult::Failed;
        if (n == 0) return ReadResult::Ok;
        bytes.append(buffer, static_cast<std::size_t>(n));
        offset += n;
        if (bytes.size() > kMaxFileBytes) return ReadResult::Failed;
    }
}

ReadResult read_whole_file(const char* path, std::string& bytes) {
    // Non-blocking, so that a FIFO or device in the file's place is refused instead of waited
    // on; a regular file reads the same either way.
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    return read_open_file(fd.get(), bytes, nullptr);
}

// The file's bytes as the text the parser reads, in the encoding they came in.
struct FileText {
    TextEncoding encoding = TextEncoding::Bytes;
    DecodedText decoded;
};

FileText text_of(std::string bytes) {
    FileText file;
    file.encoding = encoding_of(bytes);
    if (file.encoding == TextEncoding::Bytes) {
        file.decoded.text = std::move(bytes);
    } else {
        file.decoded = decode_utf16(bytes, file.encoding);
    }
    return file;
}

std::string bytes_of(const FileText& file) {
    return file.encoding == TextEncoding::Bytes ? file.decoded.text
                                                 : encode_utf16(file.decoded, file.encoding);
}

bool write_all_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Where a write puts the new content before it renames it over the file.
std::string temporary_of(const std::string& path) { return path + ".tmp"; }

enum class ReplaceResult { Replaced, FolderNotWritable, Failed };

// Writes the new content beside the file and renames it over the file, so that a reader or a
// crash sees either the whole old file or the whole new one. The temporary's name is fixed:
// the caller holds the writers' lock, so a leftover one is from a writer that died.
ReplaceResult replace_file(const std::string& path, std::string_view content, mode_t mode) {
    const std::string temp = temporary_of(path);
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        return errno == EACCES || errno == EPERM || errno == EROFS ? ReplaceResult::FolderNotWritable
                                                                    : ReplaceResult::Failed;
    }
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) {
        return errno == EACCES || errno == EPERM || errno == EROFS ? ReplaceResult::FolderNotWritable
                                                                    : ReplaceResult::Failed;
    }
    const bool written =
        write_all_at(fd.get(), content, 0) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    if (!fd.close() || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return ReplaceResult::Failed;
    }
    // The rename itself lasts only once the folder is on disk; the file is replaced either way.
    FileDescriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return ReplaceResult::Replaced;
}

// Where the folder takes no new file but the file itself is writable, the Windows profile
// writer rewrites the file in place: so does this one. A crash in between can leave the file
// cut short; the replace above stays the normal way.
bool rewrite_in_place(int fd, std::string_view content) {
    return write_all_at(fd, content, 0) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 &&
           ::fsync(fd) == 0;
}

// In a folder that users other than its owner may write, a link is followed only when this
// process's user or the folder's owner made it: another user could otherwise point it at a
// file only this process may write (as the kernel's protected_symlinks rule does for sticky
// folders, here for every shared one).
bool link_is_trusted(const std::string& link) {
    struct stat linkStat {};
    struct stat folderStat {};
    if (::lstat(link.c_str(), &linkStat) != 0 || ::stat(folder_of(link).c_str(), &folderStat) != 0)
        return false;
    if ((folderStat.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return linkStat.st_uid == ::geteuid() || linkStat.st_uid == folderStat.st_uid;
}

// The file may be a symbolic link to where the host keeps its settings: the write goes where
// the links lead, and the links stay. Empty when they lead nowhere (a loop, a name too long);
// untrusted is set when a link in a shared folder was made by someone else.
std::string link_target(std::string path, bool& untrusted) {
    constexpr int kMaxLinks = 40;  // as the kernel allows in one path
    untrusted = false;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length < 0) return errno == EINVAL || errno == ENOENT ? path : std::string();
        if (static_cast<std::size_t>(length) == sizeof target) return {};
        if (!link_is_trusted(path)) {
            untrusted = true;
            return {};
        }
        const std::string_view link(target, static_cast<std::size_t>(length));
        path = link.front() == '/' ? std::string(link) : folder_of(path) + "/" + std::string(link);
    }
    return {};
}

// The writers' lock is flock on the settings file itself: whoever may write the file can open
// it (a lock file beside it would need permissions of its own, and a folder that takes new
// files). A writer that replaces the file leaves its lock on the old one, so a lock is good
// only while the path still names the file locked; otherwise it is taken again on the new one.
enum class LockResult { Held, Busy, Failed, ReadOnly, NoFolder, NotAFile };

constexpr uint32_t kWaitForever = UINT32_MAX;

// Opens the file for the writer, making it (empty, as a missing file reads) when it is not
// there. A file this user may not write, or that no one may (no write permission at all: what
// root could still open), is read-only, as Windows' profile writer finds it: it is not replaced.
int open_for_writer(const std::string& path, bool& readOnly) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
    readOnly = fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
    return fd;
}

bool anyone_may_write(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

LockResult flock_within(int fd, uint32_t waitMs) {
    if (waitMs == kWaitForever) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return LockResult::Failed;
        }
        return LockResult::Held;
    }
    // flock has no time-out: try, and try again each millisecond until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::Held;
        if (errno != EWOULDBLOCK && errno != EINTR) return LockResult::Failed;
        if (std::chrono::steady_clock::now() >= deadline) return LockResult::Busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool still_the_file(int fd, const std::string& path) {
    struct stat locked {};
    struct stat named {};
    return ::fstat(fd, &locked) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

LockResult lock_file(const std::string& path, uint32_t waitMs, FileDescriptor& fd) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        bool readOnly = false;
        fd.reset(open_for_writer(path, readOnly));
        if (fd.get() < 0) {
            if (readOnly) return LockResult::ReadOnly;
            return errno == ENOENT ? LockResult::NoFolder : LockResult::Failed;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return LockResult::Failed;
        if (!S_ISREG(st.st_mode)) return LockResult::NotAFile;
        if (!anyone_may_write(fd.get())) return LockResult::ReadOnly;

        uint32_t left = waitMs;
        if (waitMs != kWaitForever) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            left = spent.count() >= waitMs ? 0 : waitMs - static_cast<uint32_t>(spent.count());
        }
        const LockResult locked = flock_within(fd.get(), left);
        if (locked != LockResult::Held) return locked;
        if (still_the_file(fd.get(), path)) return LockResult::Held;
    }
}

// Sets the values in the file, whose writers' lock the caller holds through fd.
WriteResult rewrite_locked(const std::string& path, int fd, std::string_view section,
                           ProfileValues& values) {
    std::string bytes;
    mode_t mode = 0;
    if (read_open_file(fd, bytes, &mode) != ReadResult::Ok) return WriteResult::Failed;

    FileText file = text_of(std::move(bytes));
    std::string updated = file.decoded.text;
    const std::size_t count = values.collect();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view key = trim(values.key(i));
        const std::string_view valueText = values.text(i);
        if (!valid_names(section, key) || has_line_break(valueText)) return WriteResult::Failed;
        updated = with_value(updated, section, key, valueText);
    }
    if (updated == file.decoded.text) return WriteResult::Written;
    file.decoded.text = std::move(updated);
    const std::string content = bytes_of(file);
    if (content.size() > kMaxFileBytes) return WriteResult::Refused;
    switch (replace_file(path, content, mode)) {
    case ReplaceResult::Replaced:
        return WriteResult::Written;
    case ReplaceResult::FolderNotWritable:
        return rewrite_in_place(fd, content) ? WriteResult::Written : WriteResult::Failed;
    case ReplaceResult::Failed:
        break;
    }
    return WriteResult::Failed;
}

}  // namespace

const char* speed_settings_file() { return "./ini/PTZ.ini"; }

uint32_t read_profile_uint(const char* section, const char* key, uint32_t fallback,
                           const char* file) {
    if (section == nullptr || key == nullptr || file == nullptr) return fallback;
    std::string_view sectionName = trim(section);
    std::string_view keyName = trim(key);
    if (sectionName.empty() || keyName.empty()) return fallback;

    try {
        std::string bytes;
        if (read_whole_file(file, bytes) != ReadResult::Ok) return fallback;
        const FileText text = text_of(std::move(bytes));
        const std::string_view content = text.decoded.text;
        Location loc = locate(content, sectionName, keyName);
        if (!loc.keyFound) return fallback;
        std::string_view found =
            strip_quotes(content.substr(loc.valueBegin, loc.valueEnd - loc.valueBegin));
        if (found.empty()) return fallback;
        return parse_windows_uint(found);
    } catch (...) {  // out of memory: as if there were no file
        return fallback;
    }
}

WriteResult write_profile_values(const char* section, ProfileValues& values, const char* file,
                                 uint32_t lockWaitMs) {
    if (section == nullptr || file == nullptr || *file == '\0') return WriteResult::Failed;
    std::string_view sectionName = trim(section);
    if (!valid_names(sectionName, "key")) return WriteResult::Failed;

    try {
        bool untrusted = false;
        const std::string path = link_target(file, untrusted);
        if (path.empty()) return untrusted ? WriteResult::Refused : WriteResult::Failed;
        FileDescriptor fd;
        switch (lock_file(path, lockWaitMs, fd)) {
        case LockResult::Held:
            return rewrite_locked(path, fd.get(), sectionName, values);
        case LockResult::Busy:
            return WriteResult::Busy;
        case LockResult::ReadOnly:
        case LockResult::NotAFile:
            return WriteResult::Refused;
        case LockResult::NoFolder:
            return WriteResult::NoFolder;
        case LockResult::Failed:
            break;
        }
        return WriteResult::Failed;
    } catch (...) {  // out of memory: report, never throw to the driver
        return WriteResult::Failed;
    }
}

void remove_leftover_temporary(const char* file) {
    if (file == nullptr || *file == '\0') return;
    try {
        bool untrusted = false;
        const std::string path = link_target(file, untrusted);
        if (path.empty()) return;
        // Read access is enough for the lock; nothing is created, nothing waited for.
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_the_file(fd.get(), path)) return;
        const std::string temp = temporary_of(path);
        struct stat st {};
        if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(temp.c_str());
    } catch (...) {  // out of memory: the next write replaces the file all the same
    }
}

WriteResult write_profile_value(const char* section, const char* key, ProfileValue& value,
                                const char* file, uint32_t lockWaitMs) {
    if (key == nullptr || section == nullptr || !valid_names(trim(section), trim(key))) return WriteResult::Failed;
    SingleValue single(key, value);
    return write_profile_values(section, single, file, lockWaitMs);
}

bool write_profile_string(const char* section, const char* key, const char* value,
                          const char* file) {
    if (value == nullptr || has_line_break(value)) return false;
    FixedValue fixed(value);
    return write_profile_value(section, key, fixed, file, kWaitForever) == WriteResult::Written;
}

}  // namespace vesk::platform
