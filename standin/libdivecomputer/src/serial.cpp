// Serial ports over termios; a pseudo-terminal works as well as a real port.
#include <libdivecomputer/serial.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Maps errno from open, termios and ioctl calls onto status codes; any value not listed becomes
// DC_STATUS_IO.
dc_status_t status_from_errno(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return DC_STATUS_NODEVICE;
        case EACCES:
        case EPERM:
        case EBUSY:
            return DC_STATUS_NOACCESS;
        case ENOMEM:
            return DC_STATUS_NOMEMORY;
        case ENOTTY:
        case EINVAL:
            return DC_STATUS_UNSUPPORTED;
        default:
            return DC_STATUS_IO;
    }
}

// Only these exact rates are accepted, and B0 stands for any other rate. For example, 14400 gives
// B0, which configure rejects with DC_STATUS_INVALIDARGS.
speed_t speed_for(unsigned int baudrate) {
    switch (baudrate) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        default:
            return B0;
    }
}

class SerialOps : public StreamOps {
public:
    // Takes ownership of fd, which dc_serial_open opened non-blocking. The destructor closes it
    // unless close() already has.
    SerialOps(dc_context_t* context, int fd) : context_(context), fd_(fd) {}
    ~SerialOps() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // The timeout is only stored here. It sets one total deadline for each later read or write,
    // and a negative value, including the default -1, means waiting without limit.
    dc_status_t set_timeout(int timeout) override {
        timeout_ms_ = timeout;
        return DC_STATUS_SUCCESS;
    }

    dc_status_t set_break(unsigned int value) override {
        return control(value ? TIOCSBRK : TIOCCBRK, nullptr);
    }
    dc_status_t set_dtr(unsigned int value) override { return modem_line(TIOCM_DTR, value); }
    dc_status_t set_rts(unsigned int value) override { return modem_line(TIOCM_RTS, value); }

    // Returns the raw TIOCM bit mask from the driver, not translated into any other line flags.
    dc_status_t get_lines(unsigned int* value) override {
        int bits = 0;
        if (dc_status_t status = control(TIOCMGET, &bits); status != DC_STATUS_SUCCESS) {
            return status;
        }
        *value = static_cast<unsigned int>(bits);
        return DC_STATUS_SUCCESS;
    }

    dc_status_t get_available(size_t* value) override {
        int bytes = 0;
        if (dc_status_t status = control(FIONREAD, &bytes); status != DC_STATUS_SUCCESS) {
            return status;
        }
        *value = static_cast<size_t>(bytes);
        return DC_STATUS_SUCCESS;
    }

    dc_status_t configure(unsigned int baudrate, unsigned int databits, dc_parity_t parity,
                          dc_stopbits_t stopbits, dc_flowcontrol_t flowcontrol) override {
        termios tty{};
        // The current attributes are read first, so a descriptor that fails reports its errno
        // before the arguments are checked.
        if (tcgetattr(fd_, &tty) != 0) return status_from_errno(errno);
        const speed_t speed = speed_for(baudrate);
        // One and a half stop bits, parity beyond even and data sizes outside 5 to 8 are all
        // rejected. The size check keeps databits - 5 a valid index into kSizes below.
        if (speed == B0 || databits < 5 || databits > 8 || stopbits == DC_STOPBITS_ONEPOINTFIVE ||
            parity > DC_PARITY_EVEN) {
            return DC_STATUS_INVALIDARGS;
        }
        cfmakeraw(&tty);
        cfsetispeed(&tty, speed);
        cfsetospeed(&tty, speed);
        // Size, parity, stop and hardware flow bits are cleared before the new ones are set, so a
        // reconfigure never keeps a setting from an earlier call.
        tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        tty.c_cflag |= CLOCAL | CREAD;
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        // For example, databits 7 gives index 2, which selects CS7.
        tty.c_cflag |= kSizes[databits - 5];
        if (parity == DC_PARITY_ODD) tty.c_cflag |= PARENB | PARODD;
        if (parity == DC_PARITY_EVEN) tty.c_cflag |= PARENB;
        if (stopbits == DC_STOPBITS_TWO) tty.c_cflag |= CSTOPB;
        // Software flow flags are likewise cleared first, so with no flow control both kinds stay
        // off.
        tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        if (flowcontrol == DC_FLOWCONTROL_HARDWARE) tty.c_cflag |= CRTSCTS;
        if (flowcontrol == DC_FLOWCONTROL_SOFTWARE) tty.c_iflag |= IXON | IXOFF;
        if (tcsetattr(fd_, TCSANOW, &tty) != 0) return status_from_errno(errno);
        return DC_STATUS_SUCCESS;
    }

    dc_status_t poll(int timeout) override { return wait_for(POLLIN, timeout); }

    // The deadline covers the whole read, not each chunk. With a 1000 ms timeout and 200 ms spent
    // on a first chunk, the wait for the rest is at most about 800 ms. Bytes already read stay
    // counted in *actual when a timeout or error ends the loop.
    dc_status_t read(void* data, size_t size, size_t* actual) override {
        auto* bytes = static_cast<unsigned char*>(data);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
        while (*actual < size) {
            const ssize_t n = ::read(fd_, bytes + *actual, size - *actual);
            if (n > 0) {
                *actual += static_cast<size_t>(n);
                continue;
            }
            // The descriptor is non-blocking, so EAGAIN only means no data yet. End of file and
            // any error other than EAGAIN or EINTR end the read with DC_STATUS_IO.
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                QVL_DC_ERROR(context_, "serial read failed: %s",
                             n == 0 ? "end of file" : std::strerror(errno));
                return DC_STATUS_IO;
            }
            // Interrupted reads are retried at once; only EAGAIN leads on to waiting for input.
            if (errno == EINTR) continue;
            if (dc_status_t status = wait_for(POLLIN, remaining_ms(deadline));
                status != DC_STATUS_SUCCESS) {
                return status;
            }
        }
        return DC_STATUS_SUCCESS;
    }

    dc_status_t write(const void* data, size_t size, size_t* actual) override {
        const auto* bytes = static_cast<const unsigned char*>(data);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
        while (*actual < size) {
            const ssize_t n = ::write(fd_, bytes + *actual, size - *actual);
            if (n > 0) {
                *actual += static_cast<size_t>(n);
                continue;
            }
            // A zero-byte write and EAGAIN both fall through to waiting until the port can take
            // more.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                QVL_DC_ERROR(context_, "serial write failed: %s", std::strerror(errno));
                return DC_STATUS_IO;
            }
            if (dc_status_t status = wait_for(POLLOUT, remaining_ms(deadline));
                status != DC_STATUS_SUCCESS) {
                return status;
            }
        }
        return DC_STATUS_SUCCESS;
    }

    dc_status_t flush() override {
        return tcdrain(fd_) == 0 ? DC_STATUS_SUCCESS : status_from_errno(errno);
    }

    dc_status_t purge(dc_direction_t direction) override {
        int queue = TCIOFLUSH;
        if (direction == DC_DIRECTION_INPUT) queue = TCIFLUSH;
        if (direction == DC_DIRECTION_OUTPUT) queue = TCOFLUSH;
        return tcflush(fd_, queue) == 0 ? DC_STATUS_SUCCESS : status_from_errno(errno);
    }

    dc_status_t close() override {
        // fd_ is set to -1 before closing, so the destructor will not close the number a second
        // time, whatever ::close returns.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? DC_STATUS_SUCCESS : DC_STATUS_IO;
    }

private:
    // Milliseconds left before the deadline; -1 when the stream blocks forever.
    int remaining_ms(Clock::time_point deadline) const {
        // For example, a 500 ms timeout with 600 ms already gone returns 0, so the next poll
        // returns at once and reports a timeout.
        if (timeout_ms_ < 0) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    // EINTR restarts the poll with the same timeout. A ready descriptor that signals only
    // something other than the requested events counts as an I/O failure.
    dc_status_t wait_for(short events, int timeout) {
        pollfd fds{fd_, events, 0};
        for (;;) {
            const int ready = ::poll(&fds, 1, timeout);
            if (ready > 0) {
                if ((fds.revents & events) != 0) return DC_STATUS_SUCCESS;
                return DC_STATUS_IO;  // hang-up or error without data
            }
            if (ready == 0) return DC_STATUS_TIMEOUT;
            if (errno != EINTR) return DC_STATUS_IO;
        }
    }

    dc_status_t control(unsigned long request, int* value) {
        return ::ioctl(fd_, request, value) == 0 ? DC_STATUS_SUCCESS : status_from_errno(errno);
    }

    // line is a single TIOCM bit. TIOCMBIS sets and TIOCMBIC clears just that bit, leaving the
    // other modem lines as they are.
    dc_status_t modem_line(int line, unsigned int value) {
        return control(value ? TIOCMBIS : TIOCMBIC, &line);
    }

    dc_context_t* context_;
    int fd_;
    int timeout_ms_ = -1;
};

}  // namespace

extern "C" dc_status_t dc_serial_open(dc_iostream_t** iostream, dc_context_t* context,
                                      const char* name) {
    if (iostream == nullptr || name == nullptr) return DC_STATUS_INVALIDARGS;
    // O_NONBLOCK is what lets read and write loop on EAGAIN and poll against their own deadline.
    // O_NOCTTY keeps the port from becoming the controlling terminal.
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        QVL_DC_ERROR(context, "cannot open %s: %s", name, std::strerror(error));
        const dc_status_t status = status_from_errno(error);
        // An open failure that would map to DC_STATUS_UNSUPPORTED is reported as DC_STATUS_IO
        // instead.
        return status == DC_STATUS_UNSUPPORTED ? DC_STATUS_IO : status;
    }
    termios tty{};
    // tcgetattr fails on anything that is not a terminal, which turns away plain files and other
    // non-tty paths here.
    if (tcgetattr(fd, &tty) != 0) {
        QVL_DC_ERROR(context, "%s is not a serial port: %s", name, std::strerror(errno));
        ::close(fd);
        return DC_STATUS_IO;
    }
    // Raw mode is set at open, so bytes pass unchanged before configure is ever called; the speed
    // stays as the port had it.
    cfmakeraw(&tty);
    tty.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        ::close(fd);
        return DC_STATUS_IO;
    }
    // From here the fd is owned by SerialOps, or closed by hand if that object cannot be
    // allocated.
    auto ops = std::unique_ptr<StreamOps>(new (std::nothrow) SerialOps(context, fd));
    if (!ops) {
        ::close(fd);
        return DC_STATUS_NOMEMORY;
    }
    QVL_DC_INFO(context, "opened serial port %s", name);
    return qvl_standin::internal::make_stream(iostream, context, DC_TRANSPORT_SERIAL,
                                              std::move(ops));
}
