/*
 * Descriptor-level line I/O. poll_read and poll_write_all wait with poll against a time-out.
 * lock_exclusive and release_and_close pair an flock with TIOCEXCL. open_pty_slave sets a terminal
 * to raw mode with the requested framing and wraps it in a PtyPort. create_pseudo_terminal opens a
 * nonblocking master, then a keeper slave set up raw. It returns a MasterPort that owns that
 * slave, together with the slave's path for another process.
 */
#include "tools/line/device_descriptor.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vesk::tool {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Rates not listed map to B0, which open_pty_slave takes as "leave the speed unchanged".
speed_t baud_constant(int baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

// A port on a plain descriptor, read and written with poll and a time-out.
class DescriptorPort : public LineDevice {
public:
    explicit DescriptorPort(int fd) : fd_(fd) {}
    bool write_all(const uint8_t* bytes, std::size_t count, unsigned timeoutMs,
                   std::string& error) override {
        return poll_write_all(fd_, bytes, count, timeoutMs, error);
    }
    long read_some(uint8_t* buffer, std::size_t size, unsigned timeoutMs,
                   std::string& error) override {
        return poll_read(fd_, buffer, size, timeoutMs, error);
    }

protected:
    int fd_;
};

class PtyPort final : public DescriptorPort {
public:
    explicit PtyPort(int fd) : DescriptorPort(fd) {}
    // Clears the exclusive flag before closing, as lock_exclusive's counterpart.
    ~PtyPort() override { release_and_close(fd_); }
    void drain() override { ::tcdrain(fd_); }
};

// The master end of a pseudo-terminal, holding the slave open for as long as it lives.
class MasterPort final : public DescriptorPort {
public:
    MasterPort(int fd, std::unique_ptr<LineDevice> slave) : DescriptorPort(fd), slave_(std::move(slave)) {}
    // The body closes the master first; slave_ is destroyed afterwards, which runs PtyPort's
    // release_and_close on the keeper descriptor.
    ~MasterPort() override { ::close(fd_); }
    void drain() override {}

private:
    std::unique_ptr<LineDevice> slave_;
};

}  // namespace

void release_and_close(int fd) {
    // The exclusive flag outlives this descriptor while anyone else holds the terminal open
    // (the simulated dome keeps its slave open), so clear it or the next host is refused.
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

void lock_exclusive(int fd, const std::string& path) {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw LineError(path + " is busy: another program has it open for exclusive use");
        }
        throw LineError("cannot lock " + path + ": " + std::strerror(errno));
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        throw LineError("cannot take " + path + " for exclusive use: " + std::strerror(errno));
    }
}

long poll_read(int fd, uint8_t* buffer, std::size_t size, unsigned timeoutMs, std::string& error) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeoutMs));
    if (ready < 0) {
        // An interrupted poll counts as a time-out with nothing read, so the caller simply polls
        // again.
        if (errno == EINTR) return 0;
        error = errno_text("poll");
        return -1;
    }
    if (ready == 0) return 0;
    // Readiness without POLLIN means only hang-up or error flags were set.
    if ((p.revents & POLLIN) == 0) {
        error = (p.revents & POLLHUP) != 0 ? "the line hung up" : "the line failed";
        return -1;
    }
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return static_cast<long>(n);
    // EAGAIN can occur because the descriptors are nonblocking; a read of 0 bytes after POLLIN is
    // end of file, taken as a hang-up.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    error = n == 0 ? std::string("the line hung up") : errno_text("read");
    return -1;
}

bool poll_write_all(int fd, const uint8_t* bytes, std::size_t count, unsigned timeoutMs,
                    std::string& error) {
    // The deadline is fixed once, so timeoutMs bounds the whole write, not each chunk. For
    // example, with 100 ms and 40 ms spent on partial writes, the next poll waits at most 60 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A short write loops; EAGAIN, EINTR or a zero-byte write fall through to waiting for
        // POLLOUT.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = errno_text("write");
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "write timed out: the line does not take bytes";
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            error = "the line hung up";
            return false;
        }
    }
    return true;
}

std::unique_ptr<LineDevice> open_pty_slave(int fd, const std::string& path,
                                       const LineSettings& settings) {
    termios tio{};
    // The descriptor is owned here: each failure path closes it before throwing.
    if (::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        throw LineError(path + " is not a serial device: " + std::strerror(errno));
    }
    ::cfmakeraw(&tio);
    // CLOCAL ignores modem control lines and CREAD enables the receiver. Size, parity, stop-bit
    // and hardware-flow bits are cleared so that only the requested framing is set.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // Any dataBits other than 5, 6 or 7 gives 8 bits.
    tio.c_cflag |= settings.dataBits == 5   ? CS5
                   : settings.dataBits == 6 ? CS6
                   : settings.dataBits == 7 ? CS7
                                            : CS8;
    // 'E' sets PARENB alone, 'O' sets PARENB and PARODD, and any other parity character leaves
    // parity off.
    if (settings.parity == 'E' || settings.parity == 'O') tio.c_cflag |= PARENB;
    if (settings.parity == 'O') tio.c_cflag |= PARODD;
    if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN and VTIME at 0 make read return at once with whatever is there; poll does the waiting.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = baud_constant(settings.baudRate);
    if (speed != B0) {
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
    }
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        // The reason is taken before close, which may change errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw LineError("cannot set up " + path + ": " + reason);
    }
    return std::make_unique<PtyPort>(fd);
}

PseudoTerminal create_pseudo_terminal(const LineSettings& settings) {
    // O_NONBLOCK on the master is why poll_read and poll_write_all must handle EAGAIN.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        throw LineError(errno_text("cannot create a pseudo-terminal"));
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        throw LineError(errno_text("cannot name the pseudo-terminal"));
    }
    // The master keeps a slave descriptor of its own: without one, every time the host closes
    // its end the master reads a hang-up, and between two hosts the line would look lost.
    const int keeper = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keeper < 0) {
        ::close(master);
        throw LineError(errno_text("cannot open the pseudo-terminal's slave"));
    }
    // Raw from the start, so that bytes such as 0x0A or 0x0D pass unchanged.
    std::unique_ptr<LineDevice> slave = open_pty_slave(keeper, name, settings);

    // The keeper slave is opened once here; the master reads from and writes to whichever host
    // opens slavePath.
    return {std::make_unique<MasterPort>(master, std::move(slave)), name};
}

}  // namespace vesk::tool
