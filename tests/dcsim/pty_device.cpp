// Serves a simulated device on the master side of a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "dcsim/dcsim.h"

namespace qvl::dcsim {

PtyDevice::PtyDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    // Holding the terminal open keeps the master readable while the host has
    // it closed, and lets us put it in raw mode before the host opens it.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tty{};
    if (slave_ < 0 || tcgetattr(slave_, &tty) != 0) return;
    cfmakeraw(&tty);
    if (tcsetattr(slave_, TCSANOW, &tty) != 0) return;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;
    path_ = name;
    thread_ = std::thread([this] { serve(); });
}

PtyDevice::~PtyDevice() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : {master_, slave_, wake_}) {
        if (fd >= 0) ::close(fd);
    }
}

// Writes all bytes to the master, waiting while the terminal buffer is full.
// False when asked to stop or the terminal fails.
bool PtyDevice::send(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(master_, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents & POLLIN) return false;
    }
    return true;
}

void PtyDevice::serve() {
    std::uint8_t buffer[4096];
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) continue;
        device_->host_write(std::span(buffer, static_cast<std::size_t>(n)));

        bool gone = false;
        for (;;) {
            const std::size_t chunk = chunk_.load();
            const std::size_t want = chunk == 0 ? sizeof buffer : std::min(chunk, sizeof buffer);
            const std::size_t got = device_->read(buffer, want, 0, &gone);
            if (got == 0) break;
            if (!send(buffer, got)) return;
            if (chunk != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (gone) {
            // Let the host read what was sent, then hang up the terminal.
            tcdrain(master_);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(master_);
            ::close(slave_);
            master_ = slave_ = -1;
            return;
        }
    }
}

}  // namespace qvl::dcsim
