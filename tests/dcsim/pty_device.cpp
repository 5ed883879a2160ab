// Serves a simulated device on the master side of a pseudo-terminal.
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "dcsim/dcsim.h"
#include "support/raw_pty.h"

namespace qvl::dcsim {

// If the pty or the eventfd cannot be made, the constructor returns with path_ empty and no
// thread. Any fds it did get are kept so that the destructor closes them.
PtyDevice::PtyDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {
    testing::RawPty pty;
    const bool opened = testing::open_raw_pty(pty);
    master_ = pty.master;
    slave_ = pty.slave;
    if (!opened) return;
    // The eventfd lets the destructor wake serve out of a blocked read or write on the master
    // side.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;
    path_ = pty.path;
    thread_ = std::thread([this] { serve(); });
}

// The wake signal and the join happen only if a thread was started. After that, every fd still
// non-negative is closed; serve marks master and slave -1 once it has closed them itself.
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

bool PtyDevice::send(const std::uint8_t* data, std::size_t size) {
    return testing::write_all(master_, data, size, wake_);
}

// Each round reads what the host wrote and feeds it to the device. It then drains the device's
// output with zero-timeout reads until one returns nothing.
void PtyDevice::serve() {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = testing::read_when_ready(master_, buffer, sizeof buffer, wake_);
        // A negative result means the wake signal or a read error, and either ends the thread.
        // Zero bytes just waits again.
        if (n < 0) return;
        if (n == 0) continue;
        device_->host_write(std::span(buffer, static_cast<std::size_t>(n)));

        bool gone = false;
        for (;;) {
            const std::size_t chunk = chunk_.load();
            // With chunk_ at 0, output goes in pieces of up to 4096 bytes with no pause. With
            // chunk_ at 16, each read takes at most 16 bytes and is followed by a 2 ms pause,
            // which spreads the reply over many writes.
            const std::size_t want = chunk == 0 ? sizeof buffer : std::min(chunk, sizeof buffer);
            const std::size_t got = device_->read(buffer, want, 0, &gone);
            if (got == 0) break;
            // If a write to the master fails or is woken, the thread stops at once.
            if (!send(buffer, got)) return;
            if (chunk != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (gone) {
            // Let the host read what was sent, then hang up the terminal.
            tcdrain(master_);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(master_);
            ::close(slave_);
            // Marking both fds -1 keeps the destructor from closing them a second time.
            master_ = slave_ = -1;
            return;
        }
    }
}

}  // namespace qvl::dcsim
