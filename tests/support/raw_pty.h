// Test helper: a pseudo-terminal for device doubles. The double serves the
// master; the host opens path like a serial port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvl::testing {

struct RawPty {
    int master = -1;  // non-blocking
    int slave = -1;   // held open by the double
    std::string path;
};

// Opens a pseudo-terminal in raw mode. Holding the terminal open keeps the
// master usable while the host has it closed, and lets it be put in raw mode
// before the host opens it. False on failure, with what was opened in `pty`.
inline bool open_raw_pty(RawPty& pty) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) return false;
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) != 0) return false;
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tty{};
    if (pty.slave < 0 || tcgetattr(pty.slave, &tty) != 0) return false;
    cfmakeraw(&tty);
    if (tcsetattr(pty.slave, TCSANOW, &tty) != 0) return false;
    pty.path = name;
    return true;
}

// Writes all bytes to a non-blocking descriptor, waiting while it is full.
// False when `wake` becomes readable (asked to stop) or the write fails.
inline bool write_all(int fd, const std::uint8_t* data, std::size_t size, int wake) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents & POLLIN) return false;
    }
    return true;
}

// Waits until `fd` has bytes and reads up to `size` of them: their count, 0
// when nothing could be read this time, -1 once `wake` becomes readable
// (asked to stop) or waiting fails.
inline ssize_t read_when_ready(int fd, std::uint8_t* buffer, std::size_t size, int wake) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return errno == EINTR ? 0 : -1;
    if (fds[1].revents & POLLIN) return -1;
    if ((fds[0].revents & POLLIN) == 0) return 0;
    const ssize_t n = ::read(fd, buffer, size);
    return n > 0 ? n : 0;
}

}  // namespace qvl::testing
