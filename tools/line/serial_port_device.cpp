/*
 * Opens a serial device by path and wraps it as a LineDevice. open_port checks that the path is a
 * character device, hands pseudo-terminals under /dev/pts to open_pty_slave with a descriptor of
 * their own, and otherwise opens the port through libserialport, takes an exclusive lock on its
 * descriptor and applies the baud rate, data bits, parity, stop bits and no flow control from
 * settings. Each failure throws LineError with a reason meant for the user, after releasing
 * whatever was opened so far. The returned SerialPort owns the libserialport port and closes it in
 * its destructor.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <libserialport.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tools/line/device_descriptor.h"
#include "tools/line/line_device.h"

namespace vesk::tool {
namespace {

// Builds "what: message" from libserialport's last error and frees the message the library
// allocated.
std::string sp_error(const char* what) {
    char* message = sp_last_error_message();
    std::string text = std::string(what) + ": " + (message != nullptr ? message : "unknown error");
    sp_free_error_message(message);
    return text;
}

// Any letter but E, O, M or S, including N, gives no parity.
sp_parity parity_of(char letter) {
    switch (letter) {
    case 'E': return SP_PARITY_EVEN;
    case 'O': return SP_PARITY_ODD;
    case 'M': return SP_PARITY_MARK;
    case 'S': return SP_PARITY_SPACE;
    default: return SP_PARITY_NONE;
    }
}

// Clears exclusive mode on the descriptor, then closes and frees the port; used only for a port
// that was opened and locked.
void close_port(sp_port* port, int fd) {
    ::ioctl(fd, TIOCNXCL);  // see release_and_close
    sp_close(port);
    sp_free_port(port);
}

class SerialPort final : public LineDevice {
public:
    SerialPort(sp_port* port, int fd) : port_(port), fd_(fd) {}
    ~SerialPort() override { close_port(port_, fd_); }

    // A short count from the blocking write means the time-out ran out before every byte was
    // taken, and is reported as an error just like a failed write.
    bool write_all(const uint8_t* bytes, std::size_t count, unsigned timeoutMs,
                   std::string& error) override {
        const sp_return written = sp_blocking_write(port_, bytes, count, timeoutMs);
        if (written < 0) {
            error = sp_error("write");
            return false;
        }
        if (static_cast<std::size_t>(written) != count) {
            error = "write timed out: the line does not take bytes";
            return false;
        }
        return true;
    }
    // poll on the port's descriptor rather than sp_blocking_read_next: an unplugged adapter
    // shows as a hang-up there, which a read with a time-out would take for silence.
    long read_some(uint8_t* buffer, std::size_t size, unsigned timeoutMs,
                   std::string& error) override {
        return poll_read(fd_, buffer, size, timeoutMs, error);
    }
    void drain() override { sp_drain(port_); }
    // A libserialport error becomes -1, kept apart from a count of 0 bytes waiting.
    long output_queued() override {
        const sp_return queued = sp_output_waiting(port_);
        return queued < 0 ? -1 : static_cast<long>(queued);
    }

private:
    sp_port* port_;
    int fd_;
};

// The kernel's name for the kind of a character device ("tty", "mem", ...), from sysfs.
std::string device_kind(const struct stat& info) {
    // Example: major 4 and minor 64 give /sys/dev/char/4:64/subsystem, a link whose last
    // component, such as tty, is the kernel's kind.
    const std::string link = "/sys/dev/char/" + std::to_string(major(info.st_rdev)) + ":" +
                             std::to_string(minor(info.st_rdev)) + "/subsystem";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // Empty when the link cannot be read; the caller then uses its generic message.
    if (n <= 0) return {};
    const std::string path(target, static_cast<std::size_t>(n));
    // readlink adds no terminating null, so the string is built from n bytes; without a '/',
    // rfind's npos plus one wraps to 0 and the whole target is returned.
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::unique_ptr<LineDevice> open_port(const std::string& path, const LineSettings& settings) {
    struct stat info {};
    // ENOENT gets its own message; any other stat failure carries the system's reason.
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) throw LineError("no such device: " + path);
        throw LineError("cannot use " + path + ": " + std::strerror(errno));
    }
    if (!S_ISCHR(info.st_mode)) {
        throw LineError(path + " is not a serial device (not a character device)");
    }
    char resolved[PATH_MAX];
    // Symbolic links are resolved so the /dev/pts check and libserialport see the real device
    // node; when realpath fails, the path is used as given.
    const std::string real = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;

    if (real.starts_with("/dev/pts/")) {
        // libserialport (0.1.1 in Debian 12) looks every port up under /sys/class/tty, where
        // pseudo-terminals have no entry, and refuses them; they need no baud or modem-line
        // set-up anyway, so they take a small termios path of their own.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // EBUSY is reported as the device being held by another program.
        if (fd < 0) {
            if (errno == EBUSY) throw LineError(path + " is busy: another program has it open");
            throw LineError("cannot open " + path + ": " + std::strerror(errno));
        }
        // If the exclusive lock throws, the descriptor is closed before the exception goes on.
        try {
            lock_exclusive(fd, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        return open_pty_slave(fd, path, settings);
    }

    sp_port* port = nullptr;
    // When libserialport does not know the path, the kernel's kind picks the message: an unknown
    // or "tty" kind says libserialport does not know it, any other kind is named, e.g. "mem".
    if (sp_get_port_by_name(real.c_str(), &port) != SP_OK) {
        // libserialport's own reason here is the errno of its sysfs lookup ("No such file or
        // directory" for /dev/null), which reads as if the device were missing.
        const std::string kind = device_kind(info);
        throw LineError(path + " is not a serial port" +
                        (kind.empty() || kind == "tty" ? std::string(": libserialport does not know it as one")
                                                       : " (the kernel lists it as a '" + kind + "' device)"));
    }
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        // The error code is read before the port is freed; EBUSY and EACCES get messages of their
        // own.
        const int code = sp_last_error_code();
        sp_free_port(port);
        if (code == EBUSY) throw LineError(path + " is busy: another program has it open");
        if (code == EACCES) {
            throw LineError("permission denied on " + path + " (is the user in group dialout?)");
        }
        throw LineError("cannot open " + path + ": " + std::strerror(code));
    }
    int fd = -1;
    // The descriptor is needed for the exclusive lock, for poll in read_some and for the release
    // in close_port.
    sp_get_port_handle(port, &fd);
    try {
        lock_exclusive(fd, path);
    } catch (...) {
        sp_close(port);
        sp_free_port(port);
        throw;
    }
    // Settings are applied in order and the first that fails skips the rest; the port is then
    // closed through close_port and the message names the requested baud rate.
    if (sp_set_baudrate(port, settings.baudRate) != SP_OK || sp_set_bits(port, settings.dataBits) != SP_OK ||
        sp_set_parity(port, parity_of(settings.parity)) != SP_OK ||
        sp_set_stopbits(port, settings.stopBits) != SP_OK ||
        sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) != SP_OK) {
        const std::string reason = sp_error("configure");
        close_port(port, fd);
        throw LineError("cannot set " + path + " to " + std::to_string(settings.baudRate) +
                        " bit/s: " + reason);
    }
    // Port and descriptor now belong to SerialPort, whose destructor calls close_port.
    return std::make_unique<SerialPort>(port, fd);
}

}  // namespace vesk::tool
